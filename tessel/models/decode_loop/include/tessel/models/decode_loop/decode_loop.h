#pragma once
// The pipelined decode loop: after a family has prefilled the prompt and emitted the first
// token, it produces the rest one forward step at a time, keeping the device one step ahead of
// the host where nothing host-side is needed before the next choice. Also the per-step token
// choice, log-probability capture and token pieces for logs.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"
#include "tessel/models/constraint/constraint.h"
#include "tessel/models/sampler/sampler.h"

namespace tessel::tokenizer {
class Tokenizer;
}

namespace tessel::models {

// Penalties count over this many most recent emitted ids.
inline constexpr size_t kPenaltyWindow = 20;

struct StepLogprobs {
  std::vector<std::pair<uint32_t, float>> top;  // most likely first
  uint32_t token_id = 0;
  float logprob = 0.0f;  // −inf when the id lies outside the vocabulary
};

// One emitted token.
struct ProbeStep {
  std::optional<StepLogprobs> logprobs;
  std::string piece;
  uint32_t nan_count = 0;  // measured by a family's first step, and by every step of a checked run
  uint32_t token_id = 0;
  float max_abs_logit = 0.0f;  // likewise
};

// What a read-back of one step's logits found.
struct LogitCheck {
  uint64_t nan_count = 0;
  float max_abs = 0.0f;
};

// Receives each emitted step; a returned id is forced as the next token.
using StepCallback = std::function<std::optional<uint32_t>(const ProbeStep&)>;

// The family's one-token forward: a one-element token array in, that position's logits out
// (reshapeable to [1, vocab]); it extends the family's caches by one position.
using ForwardStep = std::function<Result<mlx::Array>(const mlx::Array&)>;

struct DecodeContext {
  ConstraintEngine* constraint = nullptr;
  std::vector<uint32_t> eos_ids;
  StepCallback* on_step = nullptr;
  std::string arch;
  uint32_t n_tokens = 0;  // budget counting the family's first token
  const tokenizer::Tokenizer* tokenizer = nullptr;
  const SamplingParams* sampling = nullptr;
  Pcg32* rng = nullptr;
  const PenaltyParams* penalties = nullptr;
  std::vector<uint32_t>* history = nullptr;  // the family appends the first token, the loop the rest
  int32_t vocab_size = 0;
  mlx::Device device = mlx::Device::Gpu;
  bool resolve_pieces = false;
  // Set by the caller (from the step callback) to end the generation after the token just
  // emitted; may be null.
  const std::atomic<bool>* cancel = nullptr;
  // When set, every step's logits [1, vocab] are read back and measured before the choice: the
  // step's record carries the figures, and logits holding NaN end the run with an error once
  // the token chosen from them has been emitted. A checked run does not pipeline.
  std::function<Result<LogitCheck>(const mlx::Array&)> check_logits;

  bool cancelled() const { return cancel != nullptr && cancel->load(std::memory_order_relaxed); }
};

struct DecodeStats {
  uint64_t forward_ns = 0;
  uint64_t eval_ns = 0;
  uint64_t step_ns = 0;
  uint32_t n_steps = 0;
};

// Emits up to n_tokens − 1 tokens after `first` into `steps`, stopping at an end token or when
// the caller cancels. `first_forced` is the step callback's answer to `first`: the token to
// emit after it in place of the model's choice.
Result<DecodeStats> pipelined_decode(DecodeContext& ctx, uint32_t first, std::vector<ProbeStep>& steps,
                                     const ForwardStep& forward,
                                     std::optional<uint32_t> first_forced = std::nullopt);

// The next token of logits [1, vocab]: device arg-max (plain or masked), host arg-max after
// penalties, or a host sample. The returned array may still be computing.
Result<mlx::Array> choose_token(DecodeContext& ctx, const mlx::Array& logits, bool mask_wanted);

// The top-n alternatives and the chosen id's log-probability under the raw logits; none on any
// failure.
std::optional<StepLogprobs> capture_logprobs(const mlx::Array& row, const mlx::Array& chosen, uint32_t n);

// The token's stored text (added token or vocabulary entry), "<unk:ID>" without one, empty when
// resolve is false.
std::string resolve_piece(const tokenizer::Tokenizer* tokenizer, bool resolve, uint32_t id);

// The load-time smoke probe's verdict on a freshly loaded model.
struct SmokeVerdict {
  enum class Kind : uint8_t { Ok, BrokenPunctLoop, BrokenNan, Inconclusive };
  Kind kind = Kind::Ok;
  std::string dominant_piece;  // BrokenPunctLoop
  uint64_t distinct_ids = 0;   // BrokenPunctLoop
  uint64_t at_step = 0;        // BrokenNan
  std::string reason;          // Inconclusive

  // Record notation, e.g. BrokenNan { at_step: 0 }; `pretty` puts one field per line.
  std::string debug(bool pretty = false) const;
};

}  // namespace tessel::models
