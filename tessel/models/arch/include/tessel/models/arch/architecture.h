#pragma once
// Architecture: the loaded text model of one family, and the operations the generation engine,
// speculative decoding, the load-time smoke probe and the developer commands drive it through.
// A closed set of families: the loaded model is one alternative of a variant, and every
// operation visits it through the family's row (architecture.cpp), so a family added to the
// variant without a row, or a row without an operation, does not compile.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/kv-quant/linear_attn.h"
#include "tessel/kv-quant/quant.h"
#include "tessel/mlx/array.h"
#include "tessel/models/bitnet/model.h"
#include "tessel/models/decode_loop/decode_loop.h"
#include "tessel/models/family/family.h"
#include "tessel/models/gemma3/model.h"
#include "tessel/models/gemma4/model.h"
#include "tessel/models/laguna/model.h"
#include "tessel/models/prompt_cache/prompt_cache.h"
#include "tessel/models/dense/model.h"
#include "tessel/models/qwen3/model.h"
#include "tessel/models/qwen3_5_moe/model.h"
#include "tessel/models/qwen3_vl_moe/model.h"
#include "tessel/models/text_generation/generate.h"

namespace tessel::models::arch {

class Architecture {
 public:
  // The family facts table's enum: its rows (tessel/models/family) describe each kind.
  using Kind = family::Family;

  // One alternative per family this build loads; the model sits behind a pointer so that the
  // forwards bound to it during a generation stay valid when the Architecture moves.
  using Model = std::variant<std::unique_ptr<gemma4::Gemma4Text>, std::unique_ptr<gemma3::Gemma3Text>,
                             std::unique_ptr<dense::DenseText>, std::unique_ptr<qwen3::Qwen3Text>,
                             std::unique_ptr<laguna::LagunaText>, std::unique_ptr<qwen3_5_moe::Qwen3_5MoeText>,
                             std::unique_ptr<qwen3_vl_moe::Qwen3VlMoeText>, std::unique_ptr<bitnet::BitNetText>>;

  template <class Text>
    requires std::is_constructible_v<Model, std::unique_ptr<Text>>
  explicit Architecture(Text model) : model_(std::make_unique<Text>(std::move(model))) {}
  Architecture(Architecture&&) noexcept = default;
  Architecture& operator=(Architecture&&) noexcept = default;

  Kind kind() const;
  // The loaded model, for visiting it through the family rows.
  const Model& model() const { return model_; }
  // The loaded model when the family's model type is `Text`, else null.
  template <class Text>
  const Text* model_if() const {
    const auto* p = std::get_if<std::unique_ptr<Text>>(&model_);
    return p != nullptr ? p->get() : nullptr;
  }

  // The config.json name the model runs as: the family's own, or for a family that runs several
  // names as variants of one decoder (the dense decoder's Llama and SmolLM3) the folder's.
  std::string_view architecture() const;
  // "Qwen3", "Llama", ...: as events name the loaded model, by its variant where it has one.
  std::string_view word() const;
  // That name with its layers, hidden size and vocabulary:
  // "<name> layers=28 hidden=1024 vocab=151936".
  std::string config_summary() const;

  // The family's generate loop. Without an override the cache type is k8v8.
  Result<std::vector<ProbeStep>> generate_greedy(GenerateArgs& args,
                                                 std::optional<kv_quant::KvQuant> kv_override) const;

  // Forwards with caller-owned caches, served by the families that support them. lin_caches:
  // the linear-attention states of a hybrid model, one per layer (null: none kept).
  Result<mlx::Array> forward_arr_with_cache(std::span<const uint32_t> ids, std::vector<kv_quant::KvCache>& caches,
                                            std::vector<kv_quant::LinearAttnCache>* lin_caches,
                                            mlx::Device device) const;
  Result<mlx::Array> forward_arr_with_cache(std::span<const uint32_t> ids, std::vector<kv_quant::KvCache>& caches,
                                            mlx::Device device) const {
    return forward_arr_with_cache(ids, caches, nullptr, device);
  }
  Result<mlx::Array> forward_seq_last_k_with_cache(std::span<const uint32_t> ids, size_t k,
                                                   std::vector<kv_quant::KvCache>& caches,
                                                   std::vector<kv_quant::LinearAttnCache>* lin_caches,
                                                   mlx::Device device) const;
  Result<mlx::Array> forward_seq_last_k_with_cache(std::span<const uint32_t> ids, size_t k,
                                                   std::vector<kv_quant::KvCache>& caches, mlx::Device device) const {
    return forward_seq_last_k_with_cache(ids, k, caches, nullptr, device);
  }
  // Whether the family serves forward_arr_with_cache (a draft model's steps) and
  // forward_seq_last_k_with_cache (a verifier's several-row pass).
  bool forwards_over_caller_caches() const;
  bool has_verify_pass() const;
  // The raw token embeddings [1, L, hidden] the draft heads start from.
  Result<mlx::Array> embed_tokens_raw(std::span<const uint32_t> ids, mlx::Device device) const;
  Result<mlx::Array> logits_from_hidden(const mlx::Array& hidden, mlx::Device device) const;
  Result<mlx::Array> apply_final_norm(const mlx::Array& hidden, mlx::Device device) const;
  Result<gemma4::SharedKvCapture> forward_hidden_states_shared_kv(std::span<const uint32_t> ids, size_t k,
                                                                  std::vector<kv_quant::KvCache>& caches,
                                                                  mlx::Device device) const;
  // The capture forwards and the hot-vocabulary head the draft heads read (Qwen3.5 hybrid only).
  Result<qwen3_5_moe::VerifyCapture> forward_verify_capture(std::span<const uint32_t> ids, size_t k,
                                                            std::span<const uint32_t> capture_layer_ids,
                                                            std::vector<kv_quant::KvCache>& caches,
                                                            std::vector<kv_quant::LinearAttnCache>* lin_caches,
                                                            mlx::Device device) const;
  Result<qwen3_5_moe::HotVerifyCapture> forward_verify_capture_hot(std::span<const uint32_t> ids, size_t k,
                                                                   std::span<const uint32_t> capture_layer_ids,
                                                                   std::vector<kv_quant::KvCache>& caches,
                                                                   std::vector<kv_quant::LinearAttnCache>* lin_caches,
                                                                   mlx::Device device) const;
  Result<qwen3_5_moe::ChunkedCapture> forward_verify_capture_chunked(
      std::span<const uint32_t> ids, std::span<const uint32_t> capture_layer_ids,
      std::vector<kv_quant::KvCache>& caches, std::vector<kv_quant::LinearAttnCache>* lin_caches,
      mlx::Device device) const;
  Result<mlx::Array> hot_logits_from_final_hidden(const mlx::Array& hidden, const mlx::Array& hot_ids,
                                                  mlx::Device device) const;

  // The counters and resident bytes of the family's prompt cache; absent before the family's
  // first generation created it.
  std::optional<PromptCacheStats> cache_stats() const;
  // The family's last-generation KV bytes (0 before its first generation).
  uint64_t kv_cache_bytes() const;
  uint64_t hidden_size() const;
  uint64_t num_hidden_layers() const;
  uint64_t vocab_size() const;
  // The maximum position count the model was configured for, kept by the families whose
  // configuration bounds the context (Qwen3 here); nothing for the others.
  std::optional<int32_t> context_ceiling() const;
  // The KV layout figures the SSD tier keys its blocks by.
  uint64_t num_kv_heads() const;
  uint64_t head_dim() const;

 private:
  Model model_;
};

// "Qwen2", "Qwen3", ... as error messages name the family.
std::string_view display_name(Architecture::Kind kind);
// The names of the families with a several-row verify pass, "Gemma4, Qwen2, ...".
std::string verify_pass_families();
// The family's own config.json architecture name (the first of its names).
std::string_view arch_string(Architecture::Kind kind);

}  // namespace tessel::models::arch
