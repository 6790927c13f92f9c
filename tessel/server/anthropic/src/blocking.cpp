/*
 * Drains one token stream into a local record, then builds and sends a single JSON body from it.
 * Each token passes through the optional tool-call parser into either thinking or text; an error,
 * a cut, a cancellation or an early end returns at once and drops what was gathered. After the
 * final token the steps depend on their order: parser leftovers first, then the forced call, then
 * the stop-sequence cut, then metrics and the stop reason, because each step looks at the calls
 * and text the one before it left.
 */
#include "tessel/server/anthropic/blocking.h"

#include "common/json_write.h"
#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/server/anthropic/answer.h"
#include "tessel/server/anthropic/errors.h"
#include "tessel/server/stop_matcher/stop_matcher.h"

namespace tessel::server::anthropic {
namespace {

constexpr const char* kTarget = "tessel_server::anthropic::blocking";

using common::LogLevel;
using common::json::append_quoted;
using engine::GenerationToken;
using completion::CompletionContext;

// What the loop gathers from the token stream.
struct Gathered {
  std::string text;
  std::string thinking;
  std::optional<std::string> finish_reason;
  uint32_t output_tokens = 0;
  std::optional<uint64_t> ttft_ms;
  bool finished = false;  // the final token came
  completion::TokenClock clock;
};

void take_token(const CompletionContext& context, std::optional<ToolCallStreamParser>& parser,
                const GenerationToken& token, Gathered& out) {
  // The first item of any kind sets the time, even a tail or final one. Testing the optional
  // rather than its value means a measured 0 ms also counts as set and is not recorded twice.
  if (!out.ttft_ms) {
    out.ttft_ms = completion::elapsed_ms(context.start);
    completion::record_first_token(context, *out.ttft_ms, "generate_blocking (anthropic): TTFT",
                               "phase transition Prefill -> Decode (anthropic non-stream)");
  }
  completion::append_through_parser(parser, token.text, token.is_thinking ? out.thinking : out.text);
  // The tail and final items carry no generated token of their own.
  if (!token.is_final && !token.is_tail) {
    // Three ordinary items, a tail and a final item therefore give a count of 3, and the clock
    // ticks three times.
    ++out.output_tokens;
    out.clock.tick();
  }
  if (token.is_final) {
    out.finish_reason = token.finish_reason;
    out.finished = true;
  }
}

// Cuts the text at the earliest stop sequence (on one offset, the one listed first); the
// sequence found, or none.
std::optional<std::string> cut_at_stop(const std::string& model_id, const std::vector<std::string>& stops,
                                       std::string& text) {
  auto hit = find_first_stop(text, stops);
  if (!hit) return std::nullopt;
  COMMON_LOG(LogLevel::Debug, kTarget, "truncated text block at stop sequence (anthropic non-streaming)",
             {{"model_id", model_id}, {"stop", *hit->stop}, {"offset", std::to_string(hit->offset)}});
  // With the text "abcENDxyz" and the stop "END", the offset is 3, so "abc" stays and "END" is
  // returned; the sequence itself is not part of the answer.
  text.resize(hit->offset);
  return *hit->stop;
}

void append_block(std::string& out, std::string_view type, std::string_view key, std::string_view value) {
  out += R"({"type":)";
  append_quoted(out, type);
  out += ',';
  append_quoted(out, key);
  out += ':';
  append_quoted(out, value);
  out += '}';
}

}  // namespace

std::string to_json(const MessagesReply& reply) {
  std::string out = R"({"id":)";
  append_quoted(out, reply.id);
  out += R"(,"type":"message","role":"assistant","model":)";
  append_quoted(out, reply.model);
  out += R"(,"content":[)";
  bool first = true;
  const auto separate = [&] {
    if (!first) out += ',';
    first = false;
  };
  if (!reply.thinking.empty()) {
    separate();
    append_block(out, "thinking", "thinking", reply.thinking);
  }
  // An answer without calls gets its text block even when the text is empty, so the content list
  // always has at least one block.
  if (reply.calls.empty() || !reply.text.empty()) {
    separate();
    append_block(out, "text", "text", reply.text);
  }
  for (const auto& call : reply.calls) {
    separate();
    out += R"({"type":"tool_use","id":)";
    append_quoted(out, call.id);
    out += R"(,"name":)";
    append_quoted(out, call.name);
    out += R"(,"input":)";
    // The arguments go in as JSON, not as a quoted string, so the client receives a nested value.
    out += common::json::dump(call.arguments);
    out += '}';
  }
  out += R"(],"stop_reason":)";
  append_quoted(out, reply.stop_reason);
  out += R"(,"stop_sequence":)";
  if (reply.stop_sequence) {
    append_quoted(out, *reply.stop_sequence);
  } else {
    out += "null";
  }
  out += R"(,"usage":{"input_tokens":)";
  out += std::to_string(reply.input_tokens);
  out += R"(,"output_tokens":)";
  out += std::to_string(reply.output_tokens);
  out += "}}";
  return out;
}

HttpResponse generate_blocking(completion::CompletionJob job) {
  const CompletionContext& context = job.context;
  // The prompt length, the stop sequences and the parser must all be taken from the request before
  // it is moved into the token stream below. The context is only referenced, and stays usable
  // because the job itself lives until the function returns.
  const auto prompt_tokens = static_cast<uint32_t>(job.request.prompt_ids.size());
  const std::vector<std::string> stops = job.request.stop;
  std::optional<ToolCallStreamParser> parser = completion::make_tool_parser(context.parser, job.request);
  ReplayStream stream = open_token_stream(context.generator, std::move(job.request), std::move(job.plan));

  Gathered out;
  while (!out.finished) {
    completion::Awaited got = completion::await_item(context, stream);
    if (got.kind == completion::Awaited::Kind::Cut) {
      return error_response(got.cut->status, protocol_error_type(got.cut->type), got.cut->message);
    }
    if (got.kind == completion::Awaited::Kind::Cancelled) {
      return error_response(408, "timeout", "request timed out while generating");
    }
    // Leaving the loop here keeps the finished flag false, which leads to the failure answer
    // below.
    if (got.kind == completion::Awaited::Kind::Ended) break;
    if (auto* error = std::get_if<Error>(&*got.item)) {
      // Building the error answer does not count the failure, so it is counted here first.
      completion::count_engine_failure(context.state, *error);
      return engine_error_response(*error);
    }
    take_token(context, parser, std::get<GenerationToken>(*got.item), out);
  }
  if (!out.finished) {
    const Error error = unfinished_generation();
    common::log(LogLevel::Error, kTarget, "token stream ended without its final token",
                {{"model_id", context.model_id}});
    completion::count_engine_failure(context.state, error);
    return engine_error_response(error);
  }

  MessagesReply reply;
  reply.id = "msg_" + context.request_id;
  reply.model = context.model_id;
  if (parser) {
    // A call still open when the generation ended is not one the model made.
    out.text += parser->take_text();
    reply.calls = parser->take_calls();
  }
  // This needs the complete text, so it runs after the parser has given up what it held back. On
  // success the text is cleared, otherwise the same JSON would be sent both as text and as a call.
  if (context.parser.bare_json && reply.calls.empty()) {
    if (auto call = forced_call_of(out.text, out.finish_reason)) {
      reply.calls.push_back(std::move(*call));
      out.text.clear();
    }
  }
  // Text beside a call is left whole, and the reply then ends with "tool_use" whatever the finish
  // reason was.
  if (reply.calls.empty()) reply.stop_sequence = cut_at_stop(context.model_id, stops, out.text);

  if (out.ttft_ms) {
    completion::emit_live_metric(context.state, context.model_id, context.ctx_limit, MetricKind::TtftWarmMs,
                                 *out.ttft_ms);
  }
  // The count covers every generated token, including those whose text the stop sequence cut away.
  completion::count_usage(context, prompt_tokens, out.output_tokens);
  completion::record_step_sample(context, prompt_tokens, out.ttft_ms.value_or(0), out.clock,
                             "StepMetrics recorded (anthropic blocking path)");

  if (reply.stop_sequence) {
    reply.stop_reason = "stop_sequence";
  } else {
    reply.stop_reason = reply.calls.empty() ? map_stop_reason(out.finish_reason) : "tool_use";
  }
  reply.thinking = std::move(out.thinking);
  reply.text = std::move(out.text);
  reply.input_tokens = prompt_tokens;
  reply.output_tokens = out.output_tokens;

  HttpResponse answer;
  answer.content_type = "application/json";
  answer.body = to_json(reply);
  // An id unfit for a header is left out of the headers only; the body's id still contains it.
  if (completion::is_header_safe(context.request_id)) answer.set_header("x-request-id", context.request_id);
  return answer;
}

}  // namespace tessel::server::anthropic
