/*
 * Generates a streamed answer: it waits for the first item of the generation, then returns a
 * response whose body is fed by an event source. Waiting first means that a failure before any
 * output still gets a proper HTTP status, while a later one becomes an error event. The source
 * pulls items from the token stream, MessagesStream turns each into events on a queue, and the
 * source hands these out one by one. Once MessagesStream has ended, the queue is drained and the
 * body finishes.
 */
#include "tessel/server/anthropic/streaming.h"

#include "common/json_record.h"
#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/server/anthropic/answer.h"
#include "tessel/server/anthropic/errors.h"
#include "tessel/server/http/sse.h"

namespace tessel::server::anthropic {
namespace {

constexpr const char* kTarget = "tessel_server::anthropic::streaming";

using common::LogLevel;
using engine::GenerationItem;
using engine::GenerationToken;

// The event source of the answer: the prelude, the events of every item, the closing events.
// It owns the token stream and the decode lease, so dropping the answer's body ends the
// generation and releases the model.
class MessagesEventSource final : public SseSource {
 public:
  MessagesEventSource(EventQueue prelude, std::optional<GenerationItem> first, std::optional<ReplayStream> stream,
                      MessagesStream state, DecodeLeaseGuard lease)
      : lease_(std::move(lease)),
        stream_(std::move(stream)),
        first_(std::move(first)),
        state_(std::move(state)),
        queued_(std::move(prelude)) {}

  // Queued events go out before anything else is looked at, so the closing events still leave
  // after the state has ended. One item may queue several events or none; the loop runs until
  // there is an event, the end, or nothing to receive by the given time.
  Next next(async::TimePoint until) override {
    while (true) {
      if (!queued_.empty()) {
        MessagesEvent event = std::move(queued_.front());
        queued_.pop_front();
        return {Next::Kind::Event, std::move(event.data), std::move(event.name)};
      }
      if (state_.ended()) return {Next::Kind::End, {}, {}};
      // The cut has queued an error event, so the next turn of the loop delivers it.
      if (end_if_cut()) continue;
      // The item that was awaited before the response existed comes first; the exchange empties
      // first_, and later turns read the stream.
      std::optional<GenerationItem> item = std::exchange(first_, std::nullopt);
      if (!item) {
        // stream_ holds a value here: each place that resets it also leaves the state ended, and
        // an ended state returns above.
        auto got = stream_->receive(async::Wait::until(until));
        if (got.status == async::ReceiveStatus::Ended) {
          stream_.reset();
          state_.end_unfinished(queued_);
          continue;
        }
        // Nothing has changed in this case, so a later call simply goes on waiting.
        if (got.status != async::ReceiveStatus::Value) return {Next::Kind::Idle, {}, {}};
        item = std::move(got.value);
      }
      state_.handle(std::move(*item), queued_);
      // Whatever the generation still makes is not wanted once the answer has ended.
      if (state_.ended()) stream_.reset();
    }
  }

 private:
  // An answer past its time limit, or still open when the server's stop reaches its limit,
  // ends with an error event; dropping the token stream stops the generation.
  bool end_if_cut() {
    auto cut = completion::answer_cut(state_.context(), true);
    if (!cut) return false;
    common::log(LogLevel::Warn, kTarget, "stream ended early, emitting error event",
                {{"model_id", state_.context().model_id}, {"error", cut->message}});
    stream_.reset();
    // An unhandled first item is dropped as well, so the error event is the last one queued.
    first_.reset();
    state_.end_with(error_event(protocol_error_type(cut->type), cut->message), queued_);
    return true;
  }

  DecodeLeaseGuard lease_;              // released last
  std::optional<ReplayStream> stream_;  // none once ended
  std::optional<GenerationItem> first_;
  MessagesStream state_;
  EventQueue queued_;
};

}  // namespace

// The parser is made from context_, not from the parameter, which has been moved from by then;
// context_ must therefore be initialised before parser_.
MessagesStream::MessagesStream(completion::CompletionContext context, const engine::GenerationRequest& request)
    : context_(std::move(context)),
      stop_matcher_(request.stop),
      parser_(completion::make_tool_parser(context_.parser, request)),
      prompt_tokens_(static_cast<uint32_t>(request.prompt_ids.size())) {}

void MessagesStream::handle(GenerationItem item, EventQueue& out) {
  if (ended_) return;
  if (auto* error = std::get_if<Error>(&item)) {
    common::log(LogLevel::Error, kTarget, "generation stream failed mid-flight, emitting error event",
                {{"error", error->display()}});
    fail(*error, out);
    return;
  }
  handle_token(std::get<GenerationToken>(item), out);
}

void MessagesStream::handle_token(const GenerationToken& token, EventQueue& out) {
  if (common::log_enabled(LogLevel::Trace)) {
    common::log(LogLevel::Trace, kTarget, "sse(anthropic): handled token piece",
                {{"token_id", std::to_string(token.token_id)},
                 {"piece", token.text},
                 {"done", token.is_final ? "true" : "false"},
                 {"is_thinking", token.is_thinking ? "true" : "false"}});
  }
  // The tail and final items carry no generated token of their own.
  if (!token.is_final && !token.is_tail) ++output_tokens_;
  if (token.is_final) finish_reason_ = token.finish_reason;
  if (!token.text.empty()) {
    std::string text = token.text;
    std::vector<ParsedToolCall> calls;
    if (parser_) {
      // The parser may hold back text that could belong to a call. What it gives up now is sent
      // before the calls, so text ahead of a call keeps its place.
      parser_->push(text);
      text = parser_->take_text();
      calls = parser_->take_calls();
    }
    if (!text.empty()) release_text(text, token.is_thinking, out);
    for (const auto& call : calls) {
      enqueue_tool_use_block(out, blocks_, call);
      saw_tool_use_ = true;
    }
  }
  // A matched stop sequence closes the answer at once, without waiting for the final token. The
  // source then drops the token stream.
  if (token.is_final || stop_sequence_) close(out);
}

void MessagesStream::send_text(std::string_view text, EventQueue& out) {
  enqueue_text_or_thinking_delta(out, blocks_, BlockKind::Text, text);
  text_started_ = true;
}

// Only plain answer text is searched for stop sequences. Thinking goes out as it is, and with
// bare_json the text is collected until close can tell whether it forms a call.
void MessagesStream::release_text(const std::string& text, bool thinking, EventQueue& out) {
  if (thinking) {
    enqueue_text_or_thinking_delta(out, blocks_, BlockKind::Thinking, text);
  } else if (context_.parser.bare_json) {
    forced_call_ += text;
  } else if (!stop_matcher_.has_stops()) {
    send_text(text, out);
  } else if (!stop_sequence_) {
    // The matcher may return less than it was given, because the end of a piece could begin a stop
    // sequence. With STOP as the stop, a piece ending in ST cannot be sent whole until what
    // follows is known.
    StopPush pushed = stop_matcher_.push(text);
    if (!pushed.text.empty()) send_text(pushed.text, out);
    if (pushed.stopped) {
      stop_sequence_ = pushed.stop;
      if (common::log_enabled(LogLevel::Debug)) {
        common::log(LogLevel::Debug, kTarget, "stop sequence matched (anthropic streaming)",
                    {{"stop", "Some(" + common::json::debug_quoted(pushed.stop.value_or("")) + ")"}});
      }
    }
  }
}

void MessagesStream::close(EventQueue& out) {
  // A tool call still open in the parser is not one the model made: nothing of it goes out.
  if (!stop_sequence_ && stop_matcher_.has_stops()) {
    // No more text can complete a stop sequence, so what was held back is ordinary text. It must
    // go out before the check for an empty block, since sending it sets text_started_.
    const std::string held = stop_matcher_.take_pending();
    if (!held.empty()) send_text(held, out);
  }
  // The collected text becomes a tool call if it can be read as one. Otherwise it is sent as text,
  // so a call cut off halfway still reaches the client.
  if (context_.parser.bare_json && !saw_tool_use_) {
    if (auto call = forced_call_of(forced_call_, finish_reason_)) {
      enqueue_tool_use_block(out, blocks_, *call);
      saw_tool_use_ = true;
    } else if (!forced_call_.empty()) {
      send_text(forced_call_, out);
    }
  }
  // The same blocks as the blocking reply: a text block, empty when need be, unless tools
  // were called.
  if (!text_started_ && !saw_tool_use_) enqueue_empty_text_block(out, blocks_);
  // A matched stop sequence wins over a tool call, and a tool call over the finish reason. A call
  // followed by the finish reason length is reported as tool_use, not max_tokens.
  std::string stop_reason = stop_sequence_ ? "stop_sequence" : map_stop_reason(finish_reason_);
  if (!stop_sequence_ && saw_tool_use_) stop_reason = "tool_use";
  // After a tool call nothing is open, since that block was stopped when it was queued.
  if (blocks_.open_block) out.push_back(cb_stop_event(blocks_.block_index));
  out.push_back(message_delta_event(stop_reason, stop_sequence_, output_tokens_));
  out.push_back(message_stop_event());

  const completion::CompletionContext& c = context_;
  // Usage is counted only on this path; answers ended by fail or end_with do not reach it.
  completion::count_usage(c, prompt_tokens_, output_tokens_);
  if (c.state.admission) {
    COMMON_LOG(LogLevel::Debug, kTarget, "StepMetrics skipped (anthropic streaming \xE2\x80\x94 kv_bytes unavailable)",
               {{"prompt_tokens", std::to_string(prompt_tokens_)}});
  }
  ended_ = true;
}

// The error event is the last of the stream: no block stop, message delta or message stop is
// queued after it.
void MessagesStream::fail(const Error& error, EventQueue& out) {
  completion::count_engine_failure(context_.state, error);
  out.push_back(error_event(error_event_type(error), error.display()));
  ended_ = true;
}

void MessagesStream::end_unfinished(EventQueue& out) {
  if (ended_) return;
  common::log(LogLevel::Error, kTarget, "token stream ended without its final token, emitting error event",
              {{"model_id", context_.model_id}});
  fail(unfinished_generation(), out);
}

// Unlike fail, this adds nothing to the engine failure counts, as a cut answer is not an error of
// the engine.
void MessagesStream::end_with(MessagesEvent event, EventQueue& out) {
  if (ended_) return;
  out.push_back(std::move(event));
  ended_ = true;
}

HttpResponse generate_streaming(completion::CompletionJob job) {
  completion::CompletionContext& context = job.context;
  // The state takes its own copy of the context, which is still needed below. It is built before
  // the request is moved into the token stream, because it reads the stops and the prompt length.
  MessagesStream state(context, job.request);
  const auto prompt_tokens = static_cast<uint32_t>(job.request.prompt_ids.size());
  ReplayStream stream = open_token_stream(context.generator, std::move(job.request), std::move(job.plan));
  completion::Awaited first = completion::await_item(context, stream);
  // No event has been sent yet, so the cut can be answered with its own status instead of an error
  // event.
  if (first.kind == completion::Awaited::Kind::Cut) {
    return error_response(first.cut->status, protocol_error_type(first.cut->type), first.cut->message);
  }
  if (first.kind == completion::Awaited::Kind::Cancelled) {
    // The time limit passed or the client left; an answer has been sent already, or is not read.
    return error_response(408, "timeout", "request timed out before its first token");
  }
  if (first.kind == completion::Awaited::Kind::Ended) {
    const Error error = unfinished_generation();
    common::log(LogLevel::Error, kTarget, "token stream ended without any item", {{"model_id", context.model_id}});
    completion::count_engine_failure(context.state, error);
    return engine_error_response(error);
  }
  // The other kinds have returned above, so an item is present. An error as the first item becomes
  // an ordinary HTTP error reply.
  if (auto* error = std::get_if<Error>(&*first.item)) {
    completion::count_engine_failure(context.state, *error);
    return engine_error_response(*error);
  }
  // Taken once the first item has arrived and is known not to be an error, so failed starts record
  // no time to first token.
  const uint64_t ttft_ms = completion::elapsed_ms(context.start);
  completion::record_first_token(context, ttft_ms, "generate_streaming (anthropic): TTFT (L6)",
                                 "phase transition Prefill -> Decode (anthropic streaming)", [&] {
                                   completion::emit_live_metric(context.state, context.model_id, context.ctx_limit,
                                                                MetricKind::TtftWarmMs, ttft_ms);
                                 });

  EventQueue prelude;
  prelude.push_back(message_start_event("msg_" + context.request_id, context.model_id, prompt_tokens));
  prelude.push_back(ping_event());
  // The lease moves into the source only here. On the earlier returns it stays in job and goes
  // when job is destroyed.
  auto source = std::make_shared<MessagesEventSource>(std::move(prelude), std::move(first.item),
                                                      std::move(stream), std::move(state), std::move(job.lease));
  HttpResponse response = sse_response(std::move(source));
  // The id is sent back as a header only if it is fit to be one; the message id in the prelude
  // carries it either way.
  if (completion::is_header_safe(context.request_id)) response.set_header("x-request-id", context.request_id);
  return response;
}

}  // namespace tessel::server::anthropic
