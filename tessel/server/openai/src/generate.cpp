/*
 * Runs one chat completion to its end and answers with a single JSON body. Tokens are pulled from
 * the stream one at a time, sorted into answer or reasoning, passed through the optional tool-call
 * parser and gathered in one local record. After the stream the order is fixed: flush the parser,
 * cut at stop strings, record usage, pick out JSON or a tool call, build the response. An engine
 * error, a cut or a cancellation returns from inside the loop, so the usage and step records after
 * it are skipped.
 */
#include "tessel/server/openai/generate.h"

#include "common/json_write.h"
#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/server/completion/json_output.h"
#include "tessel/server/http/errors.h"
#include "tessel/server/openai/response.h"
#include "tessel/server/stop_matcher/stop_matcher.h"

namespace tessel::server::openai {

using namespace completion;
namespace {

constexpr const char* kTarget = "tessel_server::openai::generate";

using common::LogLevel;
using engine::GenerationToken;

// A collected log-probability entry and where its token's answer text began; reasoning
// entries are never cut.
struct CollectedLogprob {
  engine::ChatLogprobContent entry;
  bool answer = false;
  // Size of the gathered answer in bytes when the token arrived; meaningful only when answer is
  // true.
  size_t start = 0;
};

// What the loop gathers from the token stream.
struct Gathered {
  std::string content;
  std::string reasoning;
  // The default stands when the stream ends without a final token.
  std::string finish_reason = "stop";
  uint32_t completion_tokens = 0;
  // Empty until the first token arrives, which also makes it the first-token flag.
  std::optional<uint64_t> ttft_ms;
  std::vector<ParsedToolCall> calls;
  std::vector<CollectedLogprob> logprobs;
  TokenClock clock;
};

void take_token(const CompletionContext& context, std::optional<ToolCallStreamParser>& parser, GenerationToken& token,
                Gathered& out) {
  // Final and tail tokens can still add text and log-probabilities below, but they count neither
  // as completion tokens nor as clock ticks.
  const bool generated = !token.is_final && !token.is_tail;
  if (!out.ttft_ms) {
    out.ttft_ms = elapsed_ms(context.start);
    record_first_token(context, *out.ttft_ms, "generate_blocking: TTFT", "phase transition Prefill -> Decode");
  }
  const bool to_content = !token.is_thinking;
  // Must come before the append, so that the size is where this token's text begins. With "Hi"
  // gathered and no parser, the token " you" gets start 2 and the answer then grows to 6 bytes.
  if (token.logprob) out.logprobs.push_back({std::move(*token.logprob), to_content, out.content.size()});
  append_through_parser(parser, token.text, to_content ? out.content : out.reasoning);
  if (generated) {
    ++out.completion_tokens;
    out.clock.tick();
  }
  if (token.is_final) out.finish_reason = token.finish_reason.value_or("stop");
}

// Cuts the answer at its first stop string; entries of tokens wholly past the cut go too.
void apply_stop_strings(const std::string& model_id, const std::vector<std::string>& stops, Gathered& out) {
  auto stop = find_first_stop(out.content, stops);
  if (!stop) return;
  const size_t cut = stop->offset;
  COMMON_LOG(LogLevel::Debug, kTarget, "truncated content at stop sequence (non-streaming)",
             {{"model_id", model_id}, {"stop", *stop->stop}, {"offset", std::to_string(cut)}});
  out.content.resize(cut);
  out.finish_reason = "stop";
  // With a cut at 5, an answer token that began at 3 keeps its entry even if it runs past the cut,
  // while one that began at 5 loses it.
  std::erase_if(out.logprobs, [cut](const CollectedLogprob& c) { return c.answer && c.start >= cut; });
}

// The JSON answer, or the tool call, that the text holds. An answer cut off by the output limit
// goes back as generated: a value found inside it would be one the model never gave.
void shape_json(const CompletionContext& context, Gathered& out) {
  if (out.finish_reason == "length" && out.calls.empty()) return;
  if (context.parser.bare_json && out.calls.empty()) {
    // If no tool call comes of the value, the answer text stays as it was and only a warning is
    // logged.
    std::string value = extract_top_level_json_value(out.content).value_or("");
    if (auto call = bare_json_to_tool_call(value)) {
      COMMON_LOG(LogLevel::Debug, kTarget, "bare_json_tool_call_mode: synthesised tool call from constrained JSON output",
                 {{"name", call->name}});
      out.calls.push_back(std::move(*call));
      // Cleared so that the same JSON is not answered both as text and as a call.
      out.content.clear();
    } else {
      common::log(LogLevel::Warn, kTarget,
                  "bare_json_tool_call_mode: could not parse constrained output as tool call; returning as content",
                  {{"json", value}});
    }
  } else if (!context.parser.bare_json && context.parser.json_output) {
    // Drops text around the JSON value; without a value the text is left as generated.
    if (auto value = extract_top_level_json_value(out.content)) out.content = std::move(*value);
  }
}

}  // namespace

HttpResponse generate_blocking(CompletionJob job) {
  const CompletionContext& context = job.context;
  // The token count, the stop strings and the parser are taken from the request here, before
  // open_token_stream receives it by move.
  const uint32_t prompt_tokens = static_cast<uint32_t>(engine::prompt_token_count(job.request));
  const std::vector<std::string> stops = job.request.stop;
  std::optional<ToolCallStreamParser> parser = make_tool_parser(context.parser, job.request);
  ReplayStream stream = open_token_stream(context.generator, std::move(job.request), std::move(job.plan));

  Gathered out;
  while (true) {
    Awaited got = await_item(context, stream);
    if (got.kind == Awaited::Kind::Cut) return cut_response(*got.cut);
    if (got.kind == Awaited::Kind::Cancelled) return error_response(408, "timeout", "request timed out while generating");
    // A stream that ends without a final token is still answered with what was gathered.
    if (got.kind == Awaited::Kind::Ended) break;
    if (auto* error = std::get_if<Error>(&*got.item)) {
      count_engine_failure(context.state, *error);
      return engine_error_response(*error);
    }
    auto& token = std::get<GenerationToken>(*got.item);
    take_token(context, parser, token, out);
    if (token.is_final) break;
  }

  // Text the parser still held joins the answer before the stop search, so a stop string reaching
  // into it is found.
  if (parser) {
    parser->finalize();
    out.content += parser->take_text();
    for (auto& call : parser->take_calls()) out.calls.push_back(std::move(call));
  }
  if (out.calls.empty()) apply_stop_strings(context.model_id, stops, out);

  if (out.ttft_ms) {
    emit_live_metric(context.state, context.model_id, context.ctx_limit, MetricKind::TtftWarmMs, *out.ttft_ms);
  }
  // Tokens whose text a stop string cut away are still counted, since they were generated.
  count_usage(context, prompt_tokens, out.completion_tokens);
  record_step_sample(context, prompt_tokens, out.ttft_ms.value_or(0), out.clock, "StepMetrics recorded (blocking path)");

  // Runs after the stop cut because it tests the finish reason: a cut turns "length" into "stop",
  // and the shortened text is then searched for JSON.
  shape_json(context, out);

  ChatCompletionsResponse response;
  response.id = "chatcmpl-" + context.request_id;
  response.created = unix_seconds_now();
  response.model = context.model_id;
  Choice choice;
  choice.message.content = std::move(out.content);
  if (!out.reasoning.empty()) choice.message.reasoning_content = std::move(out.reasoning);
  if (!out.calls.empty()) {
    std::vector<ToolCall> calls;
    for (size_t i = 0; i < out.calls.size(); ++i) calls.push_back(to_response_tool_call(out.calls[i], static_cast<uint32_t>(i)));
    choice.message.tool_calls = std::move(calls);
    // Replaces whatever reason the stream or a stop string had set.
    out.finish_reason = "tool_calls";
  }
  choice.finish_reason = std::move(out.finish_reason);
  if (!out.logprobs.empty()) {
    ChatLogprobs logprobs;
    for (auto& c : out.logprobs) logprobs.content.push_back(std::move(c.entry));
    choice.logprobs = std::move(logprobs);
  }
  response.choices.push_back(std::move(choice));
  response.usage = Usage{prompt_tokens, out.completion_tokens, prompt_tokens + out.completion_tokens};

  HttpResponse answer;
  answer.content_type = "application/json";
  answer.body = to_json(response);
  // An id that fails the check is left out of the header but still appears in the body's id.
  if (is_header_safe(context.request_id)) answer.set_header("x-request-id", context.request_id);
  return answer;
}

}  // namespace tessel::server::openai
