#pragma once
// DenseText: the dense decoder (q, k, v projections biased or not, grouped-query attention,
// rotary positions in every layer or in those the config names, SwiGLU feed-forward, pre-norm
// residuals) and its loader. It runs the Qwen2, Llama and SmolLM3 checkpoints, each config.json
// name a row of variants.h that says which options its config sets and which keys it accepts.
// Forwards answer the logits of the last position only, but for the perplexity scorer's forward
// of every position.

#include <array>
#include <cstdint>
#include <map>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/mlx/array.h"
#include "tessel/models/layers/embedding.h"
#include "tessel/models/layers/linear.h"
#include "tessel/models/layers/mlp.h"
#include "tessel/models/layers/rms_norm.h"
#include "tessel/loader/config.h"
#include "tessel/models/dense/variants.h"
#include "tessel/models/text_generation/decoder_stack.h"

namespace tessel::models::dense {

using layers::Linear;

struct DenseConfig {
  const Variant* variant = &kVariants[0];  // the config.json name's row
  layers::QuantParams quant{"affine", 64, 8};  // model-wide; the mode text as written
  std::map<std::string, layers::QuantParams> quant_overrides;  // by tensor stem
  uint64_t num_hidden_layers = 0;
  uint64_t hidden_size = 0;
  uint64_t num_attention_heads = 0;
  uint64_t num_key_value_heads = 0;
  uint64_t intermediate_size = 0;
  uint64_t vocab_size = 0;
  uint64_t head_dim = 0;  // "head_dim", else hidden_size / num_attention_heads
  float rms_norm_eps = 1e-6f;
  float rope_theta = 1000000.0f;
  uint32_t max_position_embeddings = 0;  // 0: unknown
  bool tie_word_embeddings = true;
  // Whether q, k and v take the bias tensors the folder has beside them.
  bool qkv_bias = true;
  // Per layer, whether it rotates its queries and keys; empty: every layer does.
  std::vector<bool> rope_layers;

  // The variant's reading of config.json; a key the variant does not accept, or a value of one
  // it reads that this decoder cannot run, is Error::Config naming the key.
  static Result<DenseConfig> from_model_config(const loader::ModelConfig& config);
  // "llama", as errors and events name the checkpoint.
  std::string_view word() const { return variant->word; }
};

struct Attention {
  Linear q_proj = Linear::dense(mlx::Array());
  Linear k_proj = Linear::dense(mlx::Array());
  Linear v_proj = Linear::dense(mlx::Array());
  Linear o_proj = Linear::dense(mlx::Array());
  std::optional<mlx::Array> q_bias;
  std::optional<mlx::Array> k_bias;
  std::optional<mlx::Array> v_bias;
  // q, k and v stacked into one projection (layers::stack_rows; q_proj, k_proj and v_proj are then
  // views of its rows), and their biases side by side, absent when every one is missing or zero:
  // one product and one add where there were three of each.
  std::optional<Linear> qkv;
  std::optional<mlx::Array> qkv_bias;
  int32_t num_attention_heads = 0;
  int32_t num_key_value_heads = 0;
  int32_t head_dim = 0;
  float scale = 1.0f;
  float rope_theta = 1000000.0f;
  bool rope = true;  // false: the layer attends without rotary positions

  // The biased queries, keys and values of x [b, l, hidden], heads first [b, heads, l, head_dim],
  // not yet rotated.
  Result<std::array<mlx::Array, 3>> project_heads(const mlx::Array& x, int32_t b, int32_t l, mlx::Device device) const;
};

struct DecoderLayer {
  Attention self_attn;
  layers::Mlp mlp;
  layers::RmsNorm input_layernorm;
  layers::RmsNorm post_attention_layernorm;

  Result<mlx::Array> forward(const mlx::Array& x, int32_t offset, kv_quant::KvCache* cache, mlx::Device device) const;
  // The same with input_layernorm(x) given as `normed` (null: made here), and the output also
  // passed through next_norm in the pass that adds the last residual when next_norm is given.
  Result<LayerOutput> forward_chained(const mlx::Array& x, const mlx::Array* normed, const layers::RmsNorm* next_norm,
                                      int32_t offset, kv_quant::KvCache* cache, mlx::Device device) const;
};

struct DenseText {
  layers::Embedding embed_tokens;  // also the head when there is no lm_head
  std::optional<Linear> lm_head;
  std::vector<DecoderLayer> layers;
  layers::RmsNorm norm;
  DenseConfig config;
  std::string model_id;  // weights signature; keys the model's prompt-cache snapshots

  Result<mlx::Array> forward_arr(const mlx::Array& ids, int32_t length, std::vector<kv_quant::KvCache>* caches,
                                 mlx::Device device) const;
  Result<mlx::Array> forward_seq_with_cache(std::span<const uint32_t> ids, std::vector<kv_quant::KvCache>* caches,
                                            mlx::Device device) const;
  // The logits of the last k positions [1, k, vocab] of ids run over the caches (a verify pass):
  // up to 16 rows get the bits of k one-row steps.
  Result<mlx::Array> forward_last_k(std::span<const uint32_t> ids, size_t k, std::vector<kv_quant::KvCache>& caches,
                                    mlx::Device device) const;
  // Logits [1, L, vocab] of every position of the ids, without a cache.
  Result<mlx::Array> forward_seq_logits_all(const mlx::Array& ids, mlx::Device device) const;
};

Result<DenseText> load_from_path(const std::filesystem::path& model_dir);

}  // namespace tessel::models::dense
