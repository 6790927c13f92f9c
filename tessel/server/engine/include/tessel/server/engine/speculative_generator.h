#pragma once
// SpeculativeGenerator: the Generator of a verifier paired with a draft. Without a draft kind
// the draft folder is a smaller model of the same vocabulary (the two-model dispatcher); with a
// kind the verifier is loaded once and a drafter head drafts from its hidden states: the Gemma 4
// assistant or the Qwen3.5 sidecar ("mtp"), DFlash ("dflash") or EAGLE-3 ("eagle3"). A run goes
// through the same worker, lock, stream and reporting as the single-model generator's; only the
// model call differs.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tessel/models/speculative/dflash.h"
#include "tessel/models/speculative/dispatcher.h"
#include "tessel/models/speculative/draft_kind.h"
#include "tessel/models/speculative/eagle3.h"
#include "tessel/models/speculative/gemma4_assistant.h"
#include "tessel/models/speculative/mtp.h"
#include "tessel/server/engine/arch_generator.h"

namespace tessel::server::engine {

// The draft settings of the serve command.
struct DraftSettings {
  std::filesystem::path draft_dir;
  std::optional<models::speculative::DraftKind> kind;  // none: the plain pairing
  std::optional<size_t> block_size;                    // drafter block; absent: k + 1
};

// A drafter that keeps state through a generation (its own KV caches): one generation uses it
// at a time.
template <class Drafter>
struct GuardedDrafter {
  explicit GuardedDrafter(Drafter d) : drafter(std::move(d)) {}
  std::mutex mutex;
  Drafter drafter;
};

// The drafter head of a speculative generator; at most one is loaded, matching the draft kind.
struct DrafterHeads {
  std::shared_ptr<const models::speculative::Gemma4AssistantDrafter> assistant;
  std::shared_ptr<GuardedDrafter<models::speculative::MtpDrafter>> mtp;
  std::shared_ptr<const models::speculative::DFlashDrafter> dflash;  // read-only while drafting
  std::shared_ptr<GuardedDrafter<models::speculative::Eagle3Drafter>> eagle3;
};

class SpeculativeGenerator final : public Generator {
 public:
  // Drafts per round of the plain pairing.
  static constexpr size_t kDraftsPerRound = 4;

  static Result<std::shared_ptr<SpeculativeGenerator>> from_snapshots_with_id(const std::filesystem::path& verifier_dir,
                                                                              const std::string& model_id,
                                                                              const ModelLoadConfig& load,
                                                                              GenerationLock generation_lock,
                                                                              const DraftSettings& draft);

  TokenStream generate(GenerationRequest request) const override;
  // The verifier family's figures, whatever the family.
  std::optional<models::PromptCacheStats> cache_stats() const override;
  uint64_t kv_cache_bytes() const override;
  std::optional<models::arch::LoadPhases> load_phases() const override;
  size_t effective_max_ctx() const override { return parts_.serving.effective_max_ctx; }

  const std::string& model_id() const { return parts_.serving.model_id; }
  bool has_assistant() const { return parts_.heads.assistant != nullptr; }
  const DrafterHeads& heads() const { return parts_.heads; }
  // The block the drafter loops get: the configured size (or k + 1), at least 2.
  size_t block_size() const;

  struct Parts {
    std::shared_ptr<const models::speculative::SpeculativeDispatcher> dispatcher;
    DrafterHeads heads;
    ServingParts serving;
    std::optional<size_t> draft_block_size;
    std::optional<models::speculative::DraftKind> draft_kind;
  };
  explicit SpeculativeGenerator(Parts parts);

 private:
  // Every stream holds the end-of-sequence ids; they move here out of the parts.
  std::shared_ptr<const std::vector<uint32_t>> eos_ids_;
  // The speculative loop over the parts' dispatcher and heads, made once.
  std::shared_ptr<const RunModel> run_model_;
  Parts parts_;
};

// The drafter family a "--draft-kind mtp" folder holds, from its config.json: the Gemma 4
// assistant, the Qwen3.5 multi-token-prediction sidecar, or an error naming what it is.
enum class MtpFamily : uint8_t { Gemma4Assistant, Qwen3_5Sidecar };
Result<MtpFamily> mtp_family_of(const std::filesystem::path& draft_dir);

}  // namespace tessel::server::engine
