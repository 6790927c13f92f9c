#pragma once
// ArchGenerator: the Generator of one text model driven through the Architecture dispatch.
// Built once per loaded model from its snapshot folder; immutable afterwards. Each generate()
// decides the request's settings (cache type, context limit, sampling, reasoning splitter) and
// starts the run on a worker thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessel/kv-quant/quant.h"
#include "tessel/loader/kv_calibration.h"
#include "tessel/mlx/dtype.h"
#include "tessel/models/arch/architecture.h"
#include "tessel/models/multimodal_cache/cache.h"
#include "tessel/server/detokenizer/detokenizer.h"
#include "tessel/server/engine/generation_run.h"
#include "tessel/server/engine/generator.h"
#include "tessel/server/engine/helpers.h"
#include "tessel/server/engine/snapshot_tokenizer.h"
#include "tessel/server/think/think.h"
#include "tessel/tokenizer/tokenizer.h"

namespace tessel::server::engine {

// Context used when neither the model nor the server says more: 4096 tokens.
inline constexpr size_t kDefaultContextCap = 4096;

// The load settings the generator factory fills once per load.
struct ModelLoadConfig {
  std::optional<size_t> image_max_tokens;
  std::optional<uint32_t> max_ctx;  // --max-ctx; 0 counts as none
  std::optional<kv_quant::KvQuant> kv_quant;
  uint64_t prompt_cache_slots = 4;
  std::optional<float> yarn_factor;
  mlx::Device device = mlx::Device::Gpu;
  // The model folder's kv_calib.json (with head_budgets.json), found by the generator factory.
  std::optional<loader::KvCalibration> kv_calibration;
  // The server's encoder-output cache, shared by every model it loads.
  std::shared_ptr<models::multimodal_cache::MultimodalCache> mm_cache;
};

// min(the model's context ceiling, the cap): a ceiling of 0 or less, or none, counts as 4096;
// the cap is max_ctx when above 0, else 4096.
size_t effective_max_ctx_for(std::optional<int32_t> ceiling, std::optional<uint32_t> max_ctx);

// The reasoning markers of a family: channel markers for Gemma 4, think tags for Qwen3 and
// Qwen3.5-MoE, none for the others.
ThinkStyle reasoning_style(models::arch::Architecture::Kind kind);

// What every generator is made of beside its model: the tokenizer, the model's id and
// generation lock, its end-of-sequence ids, and the server's cache and context settings.
struct ServingParts {
  std::shared_ptr<const tokenizer::Tokenizer> tokenizer;
  std::string model_id;
  GenerationLock generation_lock;
  std::vector<uint32_t> eos_ids;
  std::optional<uint32_t> max_ctx_override;
  kv_quant::KvQuant kv_quant;
  bool kv_quant_explicit = false;
  uint64_t prompt_cache_slots = 4;
  size_t effective_max_ctx = kDefaultContextCap;
  TokenizerKind tokenizer_kind = TokenizerKind::Other;
};

// The serving parts of a generator for `model_id` loaded with `load`: its tokenizer and
// end-of-sequence ids, the cache type resolved for the load, and the context limits.
ServingParts serving_parts(const std::string& model_id, GenerationLock generation_lock, LoadedTokenizer tokenizer,
                           std::vector<uint32_t> eos_ids, const ModelLoadConfig& load, const LoadKvQuant& kv_quant,
                           size_t effective_max_ctx);

// The run's model id, lock, tokenizer, end-of-sequence ids, tokenizer kind and context limit,
// as the generator's parts give them.
void fill_serving(GenerationRun& run, const ServingParts& serving,
                  std::shared_ptr<const std::vector<uint32_t>> eos_ids);

// The start every generator makes of a run for a request it takes: the reasoning splitter of
// `style` with the request's switch, budget and markers; the cache type (choose_request_kv_quant
// under `log_prefix`, with `pinned` as the automatic default); the context override, the
// request's else the generator's; and the serving parts. The error is the splitter's, for
// markers it cannot use.
Result<GenerationRun> start_run(GenerationRequest& request, const ServingParts& serving, ThinkStyle style,
                                std::shared_ptr<const std::vector<uint32_t>> eos_ids, std::string_view log_prefix,
                                std::optional<kv_quant::KvQuant> pinned = std::nullopt);

class ArchGenerator final : public Generator {
 public:
  // Only config.json, the model load and tokenizer.json can fail construction.
  static Result<std::shared_ptr<ArchGenerator>> from_snapshot_with_id(const std::filesystem::path& snapshot,
                                                                      const std::string& model_id,
                                                                      const ModelLoadConfig& load,
                                                                      GenerationLock generation_lock);

  TokenStream generate(GenerationRequest request) const override;
  std::optional<models::PromptCacheStats> cache_stats() const override;
  uint64_t kv_cache_bytes() const override;
  std::optional<models::arch::LoadPhases> load_phases() const override;
  size_t effective_max_ctx() const override { return parts_.serving.effective_max_ctx; }
  bool accepts_images() const override { return parts_.vision != nullptr; }
  bool accepts_audio() const override { return parts_.audio != nullptr; }
  common::Result<uint64_t, std::string> image_prompt_tokens(const GenerationRequest& request) const override;

  const std::string& model_id() const { return parts_.serving.model_id; }
  const kv_quant::KvQuant& kv_quant() const { return parts_.serving.kv_quant; }
  bool kv_quant_explicit() const { return parts_.serving.kv_quant_explicit; }
  TokenizerKind tokenizer_kind() const { return parts_.serving.tokenizer_kind; }

  // The pieces a generator is made of; construction fills them from a snapshot, tests from
  // their own model.
  struct Parts {
    std::shared_ptr<const RunModel> model;
    models::arch::Architecture::Kind kind = models::arch::Architecture::Kind::Qwen3;
    // How the loaded checkpoint marks its reasoning, when its config.json name says so apart
    // from its family (nothing: the family's).
    std::optional<ThinkStyle> think;
    ServingParts serving;
    std::optional<size_t> image_max_tokens;
    mlx::Device device = mlx::Device::Gpu;
    std::shared_ptr<const VisionBundle> vision;
    std::shared_ptr<const AudioBundle> audio;
    std::shared_ptr<models::multimodal_cache::MultimodalCache> mm_cache;
    uint64_t mm_model_sig = 0;
  };
  explicit ArchGenerator(Parts parts);

 private:
  // Every stream holds the end-of-sequence ids; they move here out of the parts.
  std::shared_ptr<const std::vector<uint32_t>> eos_ids_;
  Parts parts_;
};

}  // namespace tessel::server::engine
