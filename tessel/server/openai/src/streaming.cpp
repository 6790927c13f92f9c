/*
 * Turns generated tokens into the events of a streamed chat answer. generate_streaming waits for
 * the first item, so that an early failure can still be a plain HTTP error, then hands a
 * ChatEventSource to the SSE response. Its next method gives out queued events and refills the
 * queue by passing one item at a time to handle_streaming_token. Answer text goes through the JSON
 * prefix check, the tool parser and then the bare JSON buffer or the stop matcher, and each of
 * these may hold text back. StreamState carries held text, counters and flags from token to token
 * until finish_stream closes the answer.
 */
#include "tessel/server/openai/streaming.h"

#include <deque>
#include <limits>

#include "common/json_write.h"
#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/server/completion/json_output.h"
#include "tessel/server/http/errors.h"
#include "tessel/server/http/sse.h"

namespace tessel::server::openai {

using namespace completion;
namespace {

constexpr const char* kTarget = "tessel_server::openai::streaming";

using common::LogLevel;
using engine::GenerationItem;
using engine::GenerationToken;

// Out-of-memory detail is looked at before the kind, so such an error gets its type from the phase
// it happened in.
std::string_view error_event_type(const Error& error) {
  if (const auto* oom = error.oom_detail()) return oom_error_type(oom->phase);
  if (error.kind() == Error::Kind::InvalidInput) return "invalid_request_error";
  return error.kind() == Error::Kind::SmokeProbe ? "internal_error" : "service_unavailable";
}

std::string error_event(std::string_view message, std::string_view type) {
  // Both values go through append_quoted, so a quote inside an error text cannot break the JSON
  // around it.
  std::string out = R"({"error":{"message":)";
  common::json::append_quoted(out, message);
  out += R"(,"type":)";
  common::json::append_quoted(out, type);
  out += "}}";
  return out;
}

std::string error_event(const Error& error) { return error_event(error.display(), error_event_type(error)); }

// The waiting entries, then `entries`, for text now going out.
std::optional<ChatLogprobs> with_waiting(StreamState& state, std::vector<engine::ChatLogprobContent> entries = {}) {
  // The exchange empties the waiting list, so no entry goes out twice. Older entries come first to
  // keep token order, and an empty result becomes nullopt instead of an empty list.
  std::vector<engine::ChatLogprobContent> out = std::exchange(state.waiting_logprobs, {});
  for (auto& entry : entries) out.push_back(std::move(entry));
  if (out.empty()) return std::nullopt;
  return ChatLogprobs{std::move(out)};
}

std::vector<engine::ChatLogprobContent> entries_of(const std::optional<engine::ChatLogprobContent>& entry) {
  if (!entry) return {};
  return {*entry};
}

// Text going out now carries the waiting entries and its token's own; a token whose text is
// held (or that has none yet) leaves its entry waiting.
std::optional<ChatLogprobs> entries_for(StreamState& state, const std::string& text,
                                        const std::optional<engine::ChatLogprobContent>& entry) {
  // If token "a" is held and the next token frees "ab", the first call stores the entry of "a" and
  // the second returns both entries in that order.
  if (text.empty()) {
    if (entry) state.waiting_logprobs.push_back(*entry);
    return std::nullopt;
  }
  return with_waiting(state, entries_of(entry));
}

// Collects one item's events.
class Events {
 public:
  explicit Events(StreamState& state) : state_(state) {}

  void content(std::string text, std::optional<ChatLogprobs> logprobs) {
    push(make_content_chunk(state_, std::move(text), std::nullopt, false, std::nullopt, std::move(logprobs)));
  }
  void reasoning(std::string text, std::optional<ChatLogprobs> logprobs) {
    push(make_content_chunk(state_, std::nullopt, std::move(text), false, std::nullopt, std::move(logprobs)));
  }
  void tool_calls(std::vector<ParsedToolCall> calls) {
    for (const auto& call : calls) tool_call(call);
  }
  void tool_call(const ParsedToolCall& call) {
    // The index runs over the whole answer, not over one item: with the counter at 0, two calls
    // from one token get 0 and 1, and a call from a later token gets 2.
    ToolCall converted = to_response_tool_call(call, state_.next_tool_index++);
    // From here on content_token lets text bypass the stop matcher, and finish_stream makes no
    // call from bare JSON and reports "tool_calls" as the finish reason.
    state_.tool_call_sent = true;
    push(make_tool_call_chunk(state_, std::move(converted)));
  }
  void push(const ChatCompletionChunk& chunk) { events_.push_back(chunk_to_event(chunk)); }
  void raw(std::string data) { events_.push_back(std::move(data)); }

  std::vector<std::string> take() { return std::move(events_); }

 private:
  StreamState& state_;
  std::vector<std::string> events_;
};

// Answer text through the stop matcher: what it releases goes out with the log-probability
// entries of the tokens whose text it carries. A stop drops the rest for good.
void through_stop_matcher(StreamState& state, Events& events, const std::string& text,
                          const std::optional<engine::ChatLogprobContent>& entry, bool log_stop) {
  // The entry is filed under the offset where its token's text begins, so it must be added before
  // offered grows. With offered at 5 and the text "abc", the entry gets 5 and offered becomes 8.
  if (entry) state.ledger.add(*entry, state.offered);
  state.offered += text.size();
  StopPush pushed = state.stop_matcher.push(text);
  // delivered trails offered by the bytes the matcher has not released: with 8 offered and 6
  // released, the ledger is asked below for entries up to 6.
  state.delivered += pushed.text.size();
  if (pushed.stopped) {
    state.stop_matched = true;
    if (log_stop && common::log_enabled(LogLevel::Debug)) {
      common::log(LogLevel::Debug, kTarget, "stop sequence matched (streaming); suppressing rest",
                  {{"stop", pushed.stop.value_or("")}});
    }
  }
  auto entries = state.ledger.take(state.delivered, pushed.stopped);
  if (!pushed.text.empty()) events.content(std::move(pushed.text), with_waiting(state, std::move(entries)));
}

// Text held before the first JSON value of JSON-output mode; the text that goes on.
std::string resolve_json_prefix(StreamState& state, const std::string& text) {
  if (!state.json_output || state.json_prefix_resolved || text.empty()) return text;
  state.json_prefix += text;
  // The search covers all text held so far, so a fence split over several tokens is still
  // recognised. If 8 bytes of prefix are held and "{" arrives, a start of 8 drops those bytes and
  // passes on "{".
  auto start = json_value_start(state.json_prefix);
  if (!start) return {};
  state.json_prefix_resolved = true;
  if (*start > 0 && common::log_enabled(LogLevel::Debug)) {
    std::string_view before = std::string_view(state.json_prefix).substr(0, *start);
    if (is_fence_prefix(before)) {
      common::log(LogLevel::Debug, kTarget, "A6.5: streaming json_object_mode: suppressed fence/whitespace prefix");
    } else {
      COMMON_LOG(LogLevel::Debug, kTarget, "A6.5: streaming json_object_mode: non-fence pre-text before JSON; dropped",
                 {{"pre_text", std::string(before)}});
    }
  }
  std::string rest = state.json_prefix.substr(*start);
  state.json_prefix.clear();
  return rest;
}

// Reasoning goes through the tool parser but not through the JSON prefix check or the stop
// matcher, so a stop string inside it does not end the answer.
void reasoning_token(StreamState& state, Events& events, GenerationToken& token) {
  std::string text;
  std::vector<ParsedToolCall> calls;
  if (!state.parser) {
    text = std::move(token.text);
  } else if (!token.text.empty()) {
    state.parser->push(token.text);
    text = state.parser->take_text();
    calls = state.parser->take_calls();
  }
  // Must come before text is moved away below, because entries_for looks at whether text is empty
  // to decide if the entry goes out or waits.
  auto logprobs = entries_for(state, text, token.logprob);
  if (!text.empty()) events.reasoning(std::move(text), std::move(logprobs));
  events.tool_calls(std::move(calls));
}

void content_token(StreamState& state, Events& events, GenerationToken& token) {
  std::string text = resolve_json_prefix(state, token.text);
  std::vector<ParsedToolCall> calls;
  if (state.parser && !text.empty()) {
    state.parser->push(text);
    text = state.parser->take_text();
    calls = state.parser->take_calls();
  }
  if (state.stop_matched) {
    // after a stop string nothing more of the answer goes out, nor the entries of its tokens
  } else if (state.bare_json_mode) {
    // No answer text goes out yet in this mode: only the whole value shows whether it is a tool
    // call, so text and entries pile up until finish_stream decides.
    state.bare_json += text;
    if (token.logprob) state.waiting_logprobs.push_back(*token.logprob);
  } else if (!state.stop_matcher.has_stops() || state.tool_call_sent) {
    auto logprobs = entries_for(state, text, token.logprob);
    if (!text.empty()) events.content(std::move(text), std::move(logprobs));
  } else {
    // Called even when text is empty, since the token's entry still has to reach the ledger.
    through_stop_matcher(state, events, text, token.logprob, true);
  }
  events.tool_calls(std::move(calls));
}

// Flushes in the order in which text flows: the parser first, because its held text may still
// complete a stop string, then the matcher, the calls, the bare JSON, the closing chunk and the
// usage.
void finish_stream(StreamState& state, Events& events, const GenerationToken& token) {
  std::vector<ParsedToolCall> final_calls;
  if (state.parser) {
    state.parser->finalize();
    std::string held = state.parser->take_text();
    final_calls = state.parser->take_calls();
    if (!state.stop_matched && !held.empty()) {
      if (!state.stop_matcher.has_stops()) {
        events.content(std::move(held), with_waiting(state));
      } else {
        through_stop_matcher(state, events, held, std::nullopt, false);
      }
    }
  }
  // Tested again because the text flushed from the parser may just have matched a stop; what the
  // matcher still holds is then not sent.
  if (!state.stop_matched && state.stop_matcher.has_stops()) {
    // No more text is coming, so a partial match can no longer grow into a stop string and goes
    // out as answer text.
    std::string pending = state.stop_matcher.take_pending();
    state.delivered += pending.size();
    // The answer is whole: every entry still held goes, those of tokens without text too.
    auto entries = state.ledger.take(std::numeric_limits<size_t>::max());
    if (!pending.empty()) {
      events.content(std::move(pending), with_waiting(state, std::move(entries)));
    } else {
      for (auto& entry : entries) state.waiting_logprobs.push_back(std::move(entry));
    }
  }
  events.tool_calls(std::move(final_calls));
  if (state.bare_json_mode && !state.tool_call_sent) {
    // A call cut off by the output limit is no call: its text goes out as generated.
    const bool cut = token.finish_reason == "length";
    std::string value = cut ? std::string() : extract_top_level_json_value(state.bare_json).value_or("");
    if (auto call = bare_json_to_tool_call(value)) {
      COMMON_LOG(LogLevel::Debug, kTarget, "streaming bare_json_tool_call_mode: synthesised tool call at done",
                 {{"name", call->name}});
      events.tool_call(*call);
    } else if (!state.bare_json.empty()) {
      common::log(LogLevel::Warn, kTarget,
                  "bare_json_tool_call_mode: could not parse constrained output; returning as content",
                  {{"json", state.bare_json}});
      // The entries collected along with the buffer go out with its text. When a tool call is made
      // instead, they stay waiting for the closing chunk.
      events.content(std::exchange(state.bare_json, {}), with_waiting(state));
    }
  }
  // A tool call wins over a stop string, and a stop string over the token's own reason: "length"
  // after a matched stop is reported as "stop", but as "tool_calls" once a call has gone out.
  std::string finish = state.stop_matched ? "stop" : token.finish_reason.value_or("stop");
  if (state.tool_call_sent) finish = "tool_calls";
  // Entries whose text never went out as content (a tool call's markup, an answer that ended
  // inside a character) close the answer with its last chunk.
  events.push(make_content_chunk(state, std::nullopt, std::nullopt, true, std::move(finish), with_waiting(state)));
  // The totals follow the chunk with the finish reason, in a chunk to which no choice is added: 12
  // prompt and 30 completion tokens give a total of 42.
  if (state.include_usage) {
    ChatCompletionChunk usage;
    usage.id = state.id;
    usage.created = state.created;
    usage.model = state.model;
    usage.usage = Usage{state.prompt_tokens, state.completion_tokens, state.prompt_tokens + state.completion_tokens};
    events.push(usage);
  }
  const CompletionContext& context = state.context;
  // Reached only through a final token, so an answer that is cut or fails before it records no
  // usage here.
  count_usage(context, state.prompt_tokens, state.completion_tokens);
  record_step_sample(context, state.prompt_tokens, state.ttft_ms, state.clock, "StepMetrics recorded (streaming path)");
}

// The event source of the answer: the role chunk, the events of every item, "[DONE]". It owns
// the token stream and the decode lease, so dropping the answer's body ends the generation and
// releases the model.
class ChatEventSource final : public SseSource {
 public:
  ChatEventSource(std::string role_event, std::optional<GenerationItem> first, std::optional<ReplayStream> stream,
                  StreamState state, DecodeLeaseGuard lease)
      : lease_(std::move(lease)),
        stream_(std::move(stream)),
        first_(std::move(first)),
        state_(std::move(state)) {
    queued_.push_back(std::move(role_event));
  }

  Next next(async::TimePoint until) override {
    while (true) {
      // Checked only while the queue is empty, so events already made go out before the error
      // event, and cut_ keeps that event from being sent twice.
      if (queued_.empty() && !done_sent_ && !cut_) end_if_cut();
      if (!queued_.empty()) {
        Next event{Next::Kind::Event, std::move(queued_.front())};
        queued_.pop_front();
        return event;
      }
      if (done_sent_) return {Next::Kind::End, {}};
      std::optional<GenerationItem> item = std::exchange(first_, std::nullopt);
      if (!item && stream_) {
        auto got = stream_->receive(async::Wait::until(until));
        if (got.status == async::ReceiveStatus::Value) {
          item = std::move(got.value);
        } else if (got.status == async::ReceiveStatus::Ended) {
          stream_.reset();
        } else {
          // No item came before the wait ended. Nothing held here has changed, so a later call
          // carries on from the same place.
          return {Next::Kind::Idle, {}};
        }
      }
      if (!item) {
        done_sent_ = true;
        return {Next::Kind::Event, "[DONE]"};
      }
      // An item may give no events, for example when its text is held back, so the loop goes round
      // again instead of returning.
      for (auto& event : handle_streaming_token(std::move(*item), state_)) queued_.push_back(std::move(event));
    }
  }

 private:
  // An answer past its time limit, or still open when the server's stop reaches its limit,
  // ends with an error event and "[DONE]"; dropping the token stream stops the generation.
  void end_if_cut() {
    auto cut = answer_cut(state_.context, true);
    if (!cut) return;
    cut_ = true;
    common::log(LogLevel::Warn, kTarget, "stream ended early, emitting error event",
                {{"model_id", state_.model}, {"error", cut->message}});
    stream_.reset();
    first_.reset();
    queued_.push_back(error_event(cut->message, cut->type));
  }

  // Members are destroyed in reverse order of declaration, so this one has to stay above stream_:
  // the token stream must be gone before the model is released.
  DecodeLeaseGuard lease_;              // released last
  std::optional<ReplayStream> stream_;  // none once ended
  std::optional<GenerationItem> first_;
  StreamState state_;
  std::deque<std::string> queued_;
  bool done_sent_ = false;
  bool cut_ = false;
};

}  // namespace

// Reads the stop strings, the parser setup and the prompt size from the request, so it must run
// before generate_streaming moves the request into the token stream.
StreamState make_stream_state(const CompletionContext& context, const engine::GenerationRequest& request) {
  StreamState state;
  state.id = "chatcmpl-" + context.request_id;
  state.model = context.model_id;
  state.created = unix_seconds_now();
  state.stop_matcher = StopMatcher(request.stop);
  state.parser = make_tool_parser(context.parser, request);
  state.prompt_tokens = static_cast<uint32_t>(engine::prompt_token_count(request));
  state.json_output = context.parser.json_output;
  state.include_usage = context.include_usage;
  state.bare_json_mode = context.parser.bare_json;
  state.context = context;
  return state;
}

// Returns one item's events in sending order, possibly none. Pass the same state for all items of
// an answer, since held text and counters live in it.
std::vector<std::string> handle_streaming_token(GenerationItem item, StreamState& state) {
  Events events(state);
  if (auto* error = std::get_if<Error>(&item)) {
    count_engine_failure(state.context.state, *error);
    common::log(LogLevel::Error, kTarget, "generation stream failed mid-flight, emitting error event",
                {{"error", error->display()}});
    events.raw(error_event(*error));
    return events.take();
  }
  auto& token = std::get<GenerationToken>(item);
  if (common::log_enabled(LogLevel::Trace)) {
    common::log(LogLevel::Trace, kTarget, "sse: handling token",
                {{"token_id", std::to_string(token.token_id)},
                 {"piece", token.text},
                 {"done", token.is_final ? "true" : "false"},
                 {"is_thinking", token.is_thinking ? "true" : "false"}});
  }
  // Final and tail items are left out of the count and the clock; thinking tokens are included.
  if (!token.is_final && !token.is_tail) {
    ++state.completion_tokens;
    state.clock.tick();
  }
  if (token.is_thinking) {
    reasoning_token(state, events, token);
  } else {
    content_token(state, events, token);
  }
  // The final token's own text has been handled above, so the flush also covers what that text
  // left held.
  if (token.is_final) finish_stream(state, events, token);
  return events.take();
}

// The finish reason is used only if with_finish_reason is true. The role and tool call chunks
// start from a call with no content or reasoning and then fill in the delta of its single choice.
ChatCompletionChunk make_content_chunk(const StreamState& state, std::optional<std::string> content,
                                       std::optional<std::string> reasoning, bool with_finish_reason,
                                       std::optional<std::string> finish_reason, std::optional<ChatLogprobs> logprobs) {
  ChatCompletionChunk chunk;
  chunk.id = state.id;
  chunk.created = state.created;
  chunk.model = state.model;
  StreamChoice choice;
  choice.delta.content = std::move(content);
  choice.delta.reasoning_content = std::move(reasoning);
  if (with_finish_reason) choice.finish_reason = std::move(finish_reason);
  choice.logprobs = std::move(logprobs);
  chunk.choices.push_back(std::move(choice));
  return chunk;
}

ChatCompletionChunk make_tool_call_chunk(const StreamState& state, ToolCall call) {
  ChatCompletionChunk chunk = make_content_chunk(state, std::nullopt, std::nullopt, false, std::nullopt, std::nullopt);
  chunk.choices.front().delta.tool_calls = std::vector<ToolCall>{std::move(call)};
  return chunk;
}

std::string chunk_to_event(const ChatCompletionChunk& chunk) { return to_json(chunk); }

HttpResponse generate_streaming(CompletionJob job) {
  CompletionContext& context = job.context;
  StreamState state = make_stream_state(context, job.request);
  ReplayStream stream = open_token_stream(context.generator, std::move(job.request), std::move(job.plan));
  Awaited first = await_item(context, stream);
  if (first.kind == Awaited::Kind::Cut) return cut_response(*first.cut);
  if (first.kind == Awaited::Kind::Cancelled) {
    // The time limit passed or the client left; an answer has been sent already, or is not read.
    return error_response(408, "timeout", "request timed out before its first token");
  }
  // Stays empty if the stream ended without an item; the source then has just the role chunk and
  // "[DONE]" to send.
  std::optional<ReplayStream> rest;
  if (first.kind == Awaited::Kind::Item) {
    if (auto* error = std::get_if<Error>(&*first.item)) {
      count_engine_failure(context.state, *error);
      return engine_error_response(*error);
    }
    // Must be set before the state moves into the source, because finish_stream records this time
    // with the step sample.
    state.ttft_ms = elapsed_ms(context.start);
    record_first_token(context, state.ttft_ms, "generate_streaming: TTFT (L6)",
                       "phase transition Prefill -> Decode (streaming)", [&] {
                         emit_live_metric(context.state, context.model_id, context.ctx_limit, MetricKind::TtftWarmMs,
                                          state.ttft_ms);
                       });
    rest.emplace(std::move(stream));
  }

  ChatCompletionChunk role = make_content_chunk(state, std::nullopt, std::nullopt, false, std::nullopt, std::nullopt);
  role.choices.front().delta.role = "assistant";
  auto source = std::make_shared<ChatEventSource>(chunk_to_event(role), std::move(first.item), std::move(rest),
                                                  std::move(state), std::move(job.lease));
  HttpResponse response = sse_response(std::move(source));
  // context refers to the job and not to the moved state, so it can still be read. An id that
  // fails the check gets no header but remains in the chunk ids.
  if (is_header_safe(context.request_id)) response.set_header("x-request-id", context.request_id);
  return response;
}

}  // namespace tessel::server::openai
