#pragma once
// The per-token path of a generation: the decode loop reports each emitted token here, and it
// is detokenized, split into reasoning and answer, given its log-probabilities and sent into
// the token channel. It records emission instants for the latency statistics, forces the
// closing reasoning token when the thinking budget is spent, and cancels the generation when
// the reader has gone, has stopped reading (kReaderStallLimit) or the answer reached one of the
// request's stop strings.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tessel/models/decode_loop/decode_loop.h"
#include "tessel/server/detokenizer/detokenizer.h"
#include "tessel/server/engine/generator.h"
#include "tessel/server/engine/reader_pace.h"
#include "tessel/server/stop_matcher/stop_matcher.h"
#include "tessel/server/think/think.h"
#include "tessel/tokenizer/tokenizer.h"

namespace tessel::server::engine {

struct StepEmitterSettings {
  TokenizerKind tokenizer_kind = TokenizerKind::Other;
  size_t expected_tokens = 0;  // room reserved for emission instants
  bool tool_markers = false;
  std::optional<ThinkSplitter> splitter;
  std::shared_ptr<std::atomic<bool>> thinking_flag;
  std::optional<uint32_t> think_end_id;
  // Stop strings the answer text is matched against; empty when the handlers alone cut.
  std::vector<std::string> stop;
};

class StepEmitter {
 public:
  StepEmitter(const tokenizer::Tokenizer& tokenizer, TokenSender& sender, StepEmitterSettings settings);

  // The step callback: sends the token and returns the id to force next, if any.
  std::optional<uint32_t> on_step(const models::ProbeStep& step);

  // What the decode loop (and the prompt's reading) watches to end the generation early.
  const std::atomic<bool>& cancel() const { return cancel_; }
  // Ends the generation at its next step; callable from any thread.
  void stop() { cancel_.store(true, std::memory_order_relaxed); }
  // The reader dropped the stream, or stopped reading it (its stream then ended with an error
  // item): nothing more is sent.
  bool receiver_gone() const { return receiver_gone_; }
  // The answer reached a stop string.
  bool stop_matched() const { return stop_matched_; }
  std::span<const std::chrono::steady_clock::time_point> emission_times() const { return emission_times_; }
  // The id of the last step seen; none before the first.
  std::optional<uint32_t> last_token_id() const { return last_token_id_; }
  // The text the detokenizer still holds, once, at the end.
  tokenizer::TokResult<std::string> finalize() { return detokenizer_.finalize(tokenizer_); }

 private:
  std::string piece_of(uint32_t token_id);

  const tokenizer::Tokenizer& tokenizer_;
  TokenSender& sender_;
  StreamingDetokenizer detokenizer_;
  bool tool_markers_;
  std::optional<ThinkSplitter> splitter_;
  std::shared_ptr<std::atomic<bool>> thinking_flag_;
  std::optional<uint32_t> think_end_id_;
  std::optional<StopMatcher> stop_matcher_;
  std::vector<std::chrono::steady_clock::time_point> emission_times_;
  std::optional<uint32_t> last_token_id_;
  std::atomic<bool> cancel_{false};
  bool receiver_gone_ = false;
  ReaderPace reader_pace_;
  bool stop_matched_ = false;
};

}  // namespace tessel::server::engine
