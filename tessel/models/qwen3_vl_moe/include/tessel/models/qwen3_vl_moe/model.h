#pragma once
// Qwen3VlMoeText: the Qwen3-VL-MoE text decoder. Pre-norm layers with grouped-query attention,
// per-head RMS norms on queries and keys and three-axis rotary positions (temporal, height,
// width) whose frequency slots interleave the axes, each followed by a sparse mixture of experts
// (no shared expert) or a dense SwiGLU MLP. Text gives a token the same position on all three
// axes; the image path gives an image's tokens their grid positions. The model keeps no
// per-request state: every forward takes the caller's per-layer KV caches.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/mlx/array.h"
#include "tessel/models/layers/embedding.h"
#include "tessel/models/layers/experts.h"
#include "tessel/models/layers/linear.h"
#include "tessel/models/layers/mlp.h"
#include "tessel/models/layers/rms_norm.h"
#include "tessel/models/qwen3_vl_moe/config.h"
#include "tessel/models/rope/mrope.h"

namespace tessel::models::qwen3_vl_moe {

using Linear = layers::Linear;
using rope::RopeIndex3D;

// cos and sin of n tokens, n x head_dim each (row-major): slot j of the first half reads the
// temporal position, or, interleaved, the height position at j = 1, 4, 7, … below
// 3 × sections[1] and the width position at j = 2, 5, 8, … below 3 × sections[2]; the second
// half repeats the first. sections: three entries summing to head_dim / 2.
Result<std::pair<std::vector<float>, std::vector<float>>> build_interleaved_mrope_tables(
    const RopeIndex3D& positions, uint64_t head_dim, std::span<const uint64_t> sections, double base);

// The tables of a run as the layers take them: Bf16 [1, 1, n, head_dim] each.
struct RotaryTables {
  mlx::Array cos;
  mlx::Array sin;
};

struct Attention {
  Linear q_proj = Linear::dense(mlx::Array());
  Linear k_proj = Linear::dense(mlx::Array());
  Linear v_proj = Linear::dense(mlx::Array());
  Linear o_proj = Linear::dense(mlx::Array());
  layers::RmsNorm q_norm;
  layers::RmsNorm k_norm;
  int32_t num_attention_heads = 0;
  int32_t num_key_value_heads = 0;
  int32_t head_dim = 0;
  float scale = 1.0f;

  // h [B, L, hidden] -> [B, L, hidden] through the layer's cache when given.
  Result<mlx::Array> forward(const mlx::Array& h, const RotaryTables& rotary, kv_quant::KvCache* cache,
                             int32_t attention_offset, mlx::Device device) const;
};

// The routed experts: every token goes to exactly top_k of them.
struct SparseMoeBlock {
  Linear gate = Linear::dense(mlx::Array());  // router: hidden -> experts
  layers::SwitchMlp switch_mlp;
  int32_t num_experts = 0;
  int32_t top_k = 1;
  bool norm_topk_prob = true;

  // x [B, L, hidden] -> [B, L, hidden].
  Result<mlx::Array> forward(const mlx::Array& x, mlx::Device device) const;
};

using MlpBlock = std::variant<SparseMoeBlock, layers::Mlp>;

struct DecoderLayer {
  layers::RmsNorm input_layernorm;
  layers::RmsNorm post_attention_layernorm;
  Attention self_attn;
  MlpBlock mlp;

  Result<mlx::Array> forward(const mlx::Array& x, const RotaryTables& rotary, kv_quant::KvCache* cache,
                             int32_t attention_offset, mlx::Device device) const;
};

struct Qwen3VlMoeText {
  Qwen3VlMoeTextConfig config;
  layers::Embedding embed_tokens;
  layers::RmsNorm norm;
  std::optional<Linear> lm_head;  // absent: the embedding is the head
  std::vector<DecoderLayer> layers;
  std::string model_id;  // weights signature: scopes the prompt cache's snapshots

  // ids I32 [n] at `positions` (n entries per axis) after `attention_offset` cached tokens:
  // the logits of the last token [1, 1, vocab]. The offset picks the mask and need not equal
  // the positions. caches: one per layer, or null.
  Result<mlx::Array> forward_arr(const mlx::Array& ids, int32_t n, const RopeIndex3D& positions,
                                 int32_t attention_offset, std::vector<kv_quant::KvCache>* caches,
                                 mlx::Device device) const;
  // Positions continue after the caches' content, equal on all three axes.
  Result<mlx::Array> forward_seq_with_cache(std::span<const uint32_t> ids, std::vector<kv_quant::KvCache>* caches,
                                            mlx::Device device) const;
  // One token array [1] at the caches' offset.
  Result<mlx::Array> forward_token(const mlx::Array& token, std::vector<kv_quant::KvCache>* caches,
                                   mlx::Device device) const;

  // The layers over input embeddings h [1, n, hidden] at `positions`: the last layer's output,
  // before the final norm. `after_layer(i, h)` may replace each layer's output (the image path
  // adds its visual features there).
  using LayerHook = std::function<Result<mlx::Array>(size_t layer, mlx::Array h)>;
  Result<mlx::Array> run_layers(mlx::Array h, const RopeIndex3D& positions, int32_t attention_offset,
                                std::vector<kv_quant::KvCache>* caches, mlx::Device device,
                                const LayerHook& after_layer = {}) const;
  // The final norm of the last position of h [1, n, hidden] and the head: [1, 1, vocab].
  Result<mlx::Array> last_logits(const mlx::Array& h, mlx::Device device) const;
  // The embedding table as the output layer: hidden [..., hidden] -> [..., vocab].
  Result<mlx::Array> embed_as_linear(const mlx::Array& hidden, mlx::Device device) const;
  // The rotary tables of a run, uploaded.
  Result<RotaryTables> rotary_tables(const RopeIndex3D& positions, mlx::Device device) const;
};

// x [B, H, L, D] rotated by the tables: x × cos + concat(−x2, x1) × sin, x1 and x2 the halves.
Result<mlx::Array> apply_rotary(const mlx::Array& x, const mlx::Array& cos, const mlx::Array& sin,
                                mlx::Device device);

}  // namespace tessel::models::qwen3_vl_moe
