#pragma once
// SpeculativeDispatcher: a verifier and a smaller draft model of the same vocabulary. Each round
// the draft proposes up to k tokens with its own caches, the verifier checks them in one pass
// over k + 1 positions, and the caches of both are cut back to what was accepted. A request with
// a positive temperature accepts stochastically, so that the output follows the verifier's
// sampling distribution; otherwise the output equals the verifier's own greedy decoding.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/kv-quant/quant.h"
#include "tessel/mlx/array.h"
#include "tessel/models/arch/architecture.h"
#include "tessel/models/speculative/cold_rows.h"
#include "tessel/models/decode_loop/decode_loop.h"
#include "tessel/models/sampler/sampler.h"

namespace tessel::tokenizer {
class Tokenizer;
}

namespace tessel::models::speculative {

// One speculative generation as every loop of this module takes it.
struct SpecRequest {
  const tokenizer::Tokenizer* tokenizer = nullptr;
  std::span<const uint32_t> prompt;
  size_t max_tokens = 0;
  size_t k = 4;  // drafts per round of the two-model loop
  std::optional<kv_quant::KvQuant> kv_quant;  // absent: k8v8
  std::optional<uint32_t> max_ctx;
  std::span<const uint32_t> eos_ids;
  StepCallback* on_step = nullptr;  // may be null; its answer is not used
  SamplingParams sampling;
  // Set when nobody reads the tokens any more: the loop ends after the current round.
  const std::atomic<bool>* cancel = nullptr;
};

class SpeculativeDispatcher {
 public:
  // Loads the verifier, then the draft; refuses drafts of another vocabulary size.
  static Result<std::shared_ptr<const SpeculativeDispatcher>> load_speculative(const std::filesystem::path& verifier_dir,
                                                                               const std::filesystem::path& draft_dir,
                                                                               mlx::Device device);
  // The verifier alone, for a drafter head: it is loaded once and stands in both roles.
  static Result<std::shared_ptr<const SpeculativeDispatcher>> load_verifier(const std::filesystem::path& verifier_dir,
                                                                            mlx::Device device);

  SpeculativeDispatcher(std::shared_ptr<const arch::Architecture> verifier,
                        std::shared_ptr<const arch::Architecture> draft, mlx::Device device)
      : verifier_(std::move(verifier)), draft_(std::move(draft)), device_(device) {}

  const arch::Architecture& verifier() const { return *verifier_; }
  const arch::Architecture& draft() const { return *draft_; }
  // The draft's cold-row copy for its greedy steps (every row of its head is cold).
  ColdRowsSlot& draft_rows() const { return *draft_rows_; }
  mlx::Device device() const { return device_; }

  // Checks k (at least 1), an empty budget (nothing happens) and an empty prompt, in that
  // order, then runs the stochastic loop for a positive temperature, else the greedy one.
  Result<std::vector<ProbeStep>> spec_generate_greedy(const SpecRequest& request) const;
  Result<std::vector<ProbeStep>> spec_generate_greedy_cached(const SpecRequest& request) const;
  Result<std::vector<ProbeStep>> spec_generate_stochastic_cached(const SpecRequest& request) const;

 private:
  std::shared_ptr<const arch::Architecture> verifier_;
  std::shared_ptr<const arch::Architecture> draft_;
  mlx::Device device_;
  std::shared_ptr<ColdRowsSlot> draft_rows_ = new_cold_rows_slot();
};

}  // namespace tessel::models::speculative
