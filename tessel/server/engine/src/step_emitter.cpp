/*
 * Turns each generated token into an item on the client's channel and tells the generation loop
 * when to stop or which token to force next. A token goes through the detokenizer, the thinking
 * splitter if there is one, the paced send and then stop matching. A closed channel, a stalled
 * reader and a matched stop string each set a flag and raise the cancel signal; later steps then
 * record only their time and token id.
 */
#include "tessel/server/engine/step_emitter.h"

#include <string_view>
#include <tuple>

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/server/engine/logprobs.h"

namespace tessel::server::engine {
namespace {

constexpr const char* kTarget = "tessel_server::engine::arch_generator";

// Tool-call markup tokens that a detokenizer skipping special tokens turns into nothing; the
// handlers' tool-call parser needs to see them.
constexpr std::string_view kToolMarkers[] = {"<|\"|>", "<|tool_call>", "<tool_call|>"};

bool is_tool_marker(std::string_view text) {
  for (auto marker : kToolMarkers) {
    if (text == marker) return true;
  }
  return false;
}

}  // namespace

StepEmitter::StepEmitter(const tokenizer::Tokenizer& tokenizer, TokenSender& sender, StepEmitterSettings settings)
    : tokenizer_(tokenizer),
      sender_(sender),
      detokenizer_(settings.tokenizer_kind),
      tool_markers_(settings.tool_markers),
      splitter_(std::move(settings.splitter)),
      thinking_flag_(std::move(settings.thinking_flag)),
      think_end_id_(settings.think_end_id) {
  StopMatcher matcher(std::move(settings.stop));
  // Kept only when there are stop strings, so runs without them skip the text copy made for
  // matching.
  if (matcher.has_stops()) stop_matcher_.emplace(std::move(matcher));
  emission_times_.reserve(settings.expected_tokens);
}

// A decoding error does not end the run: it is logged, the piece stays empty, and the marker
// lookup below still gets its chance.
std::string StepEmitter::piece_of(uint32_t token_id) {
  auto decoded = detokenizer_.step(tokenizer_, token_id);
  std::string piece;
  if (decoded.ok()) {
    piece = std::move(decoded).value();
  } else {
    COMMON_LOG(common::LogLevel::Debug, kTarget, "tokenizer.decode error, using empty string",
               {{"token_id", std::to_string(token_id)}, {"error", decoded.error().message}});
  }
  if (!piece.empty()) return piece;
  // A marker token the detokenizer skipped still reaches the splitter or the tool-call parser.
  std::optional<std::string> vocab = tokenizer_.id_to_token(token_id);
  if (!vocab) return piece;
  const bool tool_marker = tool_markers_ && is_tool_marker(*vocab);
  // Compared with the splitter's own opening and closing strings, so this follows whichever
  // markers the splitter was set up with.
  const bool think_marker = splitter_ && (*vocab == splitter_->open() || *vocab == splitter_->close());
  return tool_marker || think_marker ? std::move(*vocab) : piece;
}

std::optional<uint32_t> StepEmitter::on_step(const models::ProbeStep& step) {
  // Recorded before the early return, so steps that arrive after the stream has ended still count
  // in the timings and the last token id.
  emission_times_.push_back(std::chrono::steady_clock::now());
  last_token_id_ = step.token_id;
  if (receiver_gone_ || stop_matched_) return std::nullopt;

  std::string piece = piece_of(step.token_id);
  std::string text;
  bool is_thinking = false;
  if (splitter_) {
    std::tie(text, is_thinking) = splitter_->step(piece);
  } else {
    text = std::move(piece);
  }
  // Follows the current token; without a splitter it is stored as false.
  if (thinking_flag_) thinking_flag_->store(is_thinking, std::memory_order_relaxed);

  GenerationToken token;
  if (step.logprobs) {
    token.logprob = resolve_logprobs(*step.logprobs, step.token_id, tokenizer_, detokenizer_.kind());
  }
  token.token_id = step.token_id;
  token.is_thinking = is_thinking;
  // The answer text the stop strings are matched against, before the text moves into the item.
  std::optional<std::string> answer;
  // Thinking text is left out, so a stop string that appears in the reasoning does not end the
  // answer.
  if (stop_matcher_ && !is_thinking && !text.empty()) answer = text;
  token.text = std::move(text);
  if (common::log_enabled(common::LogLevel::Trace)) {
    common::log(common::LogLevel::Trace, kTarget, "generate: step_fn sending token",
                {{"token_id", std::to_string(token.token_id)},
                 {"piece", token.text},
                 {"is_thinking", is_thinking ? "true" : "false"}});
  }
  // The send comes before stop matching, so the token that completes a stop string has already
  // gone out when the match is found.
  const async::SendStatus sent = reader_pace_.send(sender_, GenerationItem(std::move(token)));
  if (sent == async::SendStatus::Closed) {
    COMMON_LOG(common::LogLevel::Debug, kTarget, "generate: receiver dropped, cancelling further sends");
    receiver_gone_ = true;
    cancel_.store(true, std::memory_order_relaxed);
    return std::nullopt;
  }
  if (sent == async::SendStatus::TimedOut) {
    // The reader has left its channel full for its whole allowance: holding the model for it
    // would hold every other client back.
    common::log(common::LogLevel::Warn, kTarget, "generate: the reader stopped reading; cancelling its stream",
                {common::LogField::number("buffered_items", kTokenChannelCapacity),
                 common::LogField::number("waited_ms", static_cast<int64_t>(kReaderStallLimit.count())),
                 common::LogField::number("tokens_sent", emission_times_.size() - 1)});
    (void)sender_.send_last(GenerationItem(ReaderPace::stalled_error()));
    // The counter logged above subtracts one because this token's time was recorded though it was
    // not sent: a timeout on the fifth step reports four.
    receiver_gone_ = true;
    cancel_.store(true, std::memory_order_relaxed);
    return std::nullopt;
  }
  if (answer && stop_matcher_->push(*answer).stopped) {
    COMMON_LOG(common::LogLevel::Debug, kTarget, "generate: stop sequence matched, ending generation",
               {{"token_id", std::to_string(step.token_id)}});
    stop_matched_ = true;
    cancel_.store(true, std::memory_order_relaxed);
    return std::nullopt;
  }
  // Checked after the stop match, so a finished answer is not given another token. Clearing the
  // flag makes each request to close act once, even when no end token id is known and nothing can
  // be forced.
  if (splitter_ && splitter_->force_close) {
    splitter_->force_close = false;
    if (think_end_id_) {
      COMMON_LOG(common::LogLevel::Debug, kTarget, "generate: thinking budget exceeded — forcing </think>",
                 {{"end_id", std::to_string(*think_end_id_)}});
      return think_end_id_;
    }
  }
  return std::nullopt;
}

}  // namespace tessel::server::engine
