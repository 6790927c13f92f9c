#pragma once
// Qwen3Text: the Qwen3 decoder (grouped-query attention with per-head RMS-normalised queries
// and keys, rotary positions plain or YaRN, SwiGLU feed-forward, pre-norm residuals) over
// caller-owned per-layer KV caches. Forwards answer the logits of the last position only.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/mlx/array.h"
#include "tessel/models/layers/embedding.h"
#include "tessel/models/layers/linear.h"
#include "tessel/models/layers/mlp.h"
#include "tessel/models/layers/rms_norm.h"
#include "tessel/models/qwen3/calibration_sink.h"
#include "tessel/models/qwen3/config.h"
#include "tessel/models/text_generation/decoder_stack.h"

namespace tessel::models::qwen3 {

using layers::Linear;

// q, k and v packed into one quantized product; the output is cut at q_out and q_out + k_out.
struct FusedQkvProjection {
  layers::QuantizedMatrix matrix;
  int32_t q_out = 0;
  int32_t k_out = 0;

  // Stacks q, k and v through layers::stack_quantized_rows: nothing (the three untouched) unless
  // all three are quantized in one packing; otherwise the three become views of its rows.
  static Result<std::optional<FusedQkvProjection>> try_from_separate(Linear& q, Linear& k, Linear& v);
};

struct Attention {
  Linear q_proj = Linear::dense(mlx::Array());
  Linear k_proj = Linear::dense(mlx::Array());
  Linear v_proj = Linear::dense(mlx::Array());
  Linear o_proj = Linear::dense(mlx::Array());
  std::optional<FusedQkvProjection> fused;
  // Dense q, k and v stacked into one weight (see layers::stack_dense_rows): its product for short
  // inputs, the three products as one job for longer ones; q_proj, k_proj and v_proj are then views
  // of its rows.
  std::optional<Linear> qkv_dense;
  layers::RmsNorm q_norm;
  layers::RmsNorm k_norm;
  int32_t num_attention_heads = 0;
  int32_t num_key_value_heads = 0;
  int32_t head_dim = 0;
  float scale = 1.0f;
  float rope_theta = 1000000.0f;
  std::shared_ptr<const mlx::Array> yarn_freqs;  // one table shared by every layer
  std::optional<mlx::Array> yarn_mscale;          // bf16 scalar, only when mscale differs from 1

  // The stacked q, k and v product of x [b, l, hidden] when this layer has one for x's rows:
  // [b, l, (heads + 2 * kv_heads) * head_dim].
  Result<std::optional<mlx::Array>> stacked_projection(const mlx::Array& x, mlx::Device device) const;
  // The projected queries, keys and values of x [b, l, hidden], split into heads:
  // [b, l, heads, head_dim] each.
  Result<std::vector<mlx::Array>> project_heads(const mlx::Array& x, int32_t b, int32_t l, mlx::Device device) const;
  // The queries, keys and values of x [b, l, hidden] as attention takes them, heads first
  // [b, heads, l, head_dim]: queries and keys normed and rotated from position `offset`.
  Result<std::array<mlx::Array, 3>> attention_heads(const mlx::Array& x, int32_t b, int32_t l, int32_t offset,
                                                    mlx::Device device) const;
  // The attention output (through o_proj) of a decode step of x [b, 1, hidden] whose stacked
  // product (or the heads of the dense one) writes this position's keys and values straight
  // into the cache's rows (see KvCache::update_written); nothing when this layer or the cache
  // does not take that step.
  Result<std::optional<mlx::Array>> attend_writing_cache(const mlx::Array& x, int32_t b, int32_t l, int32_t offset,
                                                         kv_quant::KvCache* cache, mlx::Device device) const;
  // Queries and keys [b, l, heads, head_dim] normed per head, laid out heads first
  // [b, heads, l, head_dim] and rotated from position `offset`.
  Result<std::pair<mlx::Array, mlx::Array>> normed_rotated_heads(const mlx::Array& q, const mlx::Array& k,
                                                                 int32_t offset, mlx::Device device) const;
};

struct DecoderLayer {
  Attention self_attn;
  layers::Mlp mlp;
  layers::RmsNorm input_layernorm;
  layers::RmsNorm post_attention_layernorm;

  // h [B, L, hidden] at absolute position offset -> [B, L, hidden].
  Result<mlx::Array> forward(const mlx::Array& h, int32_t offset, kv_quant::KvCache* cache,
                             mlx::Device device) const;
  // The same with input_layernorm(h) given as `normed` (null: made here), and the output also
  // passed through next_norm in the pass that adds the last residual when next_norm is given.
  Result<LayerOutput> forward_chained(const mlx::Array& h, const mlx::Array* normed, const layers::RmsNorm* next_norm,
                                      int32_t offset, kv_quant::KvCache* cache, mlx::Device device) const;
};

struct Qwen3Text {
  layers::Embedding embed_tokens;
  std::optional<Linear> lm_head;  // absent: the embedding is the head
  std::vector<DecoderLayer> layers;
  layers::RmsNorm norm;
  Qwen3Config config;
  std::string model_id;  // weights signature; keys the model's prompt-cache snapshots

  // ids: I32 [L]; caches: one per layer or null. Logits of the last position [1, 1, vocab].
  Result<mlx::Array> forward_arr(const mlx::Array& ids, int32_t length, std::vector<kv_quant::KvCache>* caches,
                                 mlx::Device device) const;
  Result<mlx::Array> forward_seq_with_cache(std::span<const uint32_t> ids, std::vector<kv_quant::KvCache>* caches,
                                            mlx::Device device) const;
  // The logits of the last k positions [1, k, vocab] of ids run over the caches (a verify pass):
  // up to 16 rows get the bits of k one-row steps.
  Result<mlx::Array> forward_last_k(std::span<const uint32_t> ids, size_t k, std::vector<kv_quant::KvCache>& caches,
                                    mlx::Device device) const;
  // forward_seq_with_cache that also hands every layer's last query and its keys to `sink`
  // before the layer's attention; one cache per layer is required.
  Result<mlx::Array> forward_seq_with_cache_calibrated(std::span<const uint32_t> ids,
                                                       std::vector<kv_quant::KvCache>& caches, CalibrationSink& sink,
                                                       mlx::Device device) const;
  // The logits of every position [1, L, vocab] of ids I32 [1, L] or [L], without a cache.
  Result<mlx::Array> forward_seq_logits_all(const mlx::Array& ids, mlx::Device device) const;
};

}  // namespace tessel::models::qwen3
