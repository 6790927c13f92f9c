#pragma once
// The embedding model's text tower: a Qwen2.5-style causal decoder run over a whole prompt at
// once (no KV cache, no output head) that answers the final hidden states. Every projection is
// the model's own Linear, which adds a task's low-rank delta to the dense product. The factors
// stay as stored (a switch back gives the same bits again); the forward reads them through
// fused weights a task switch builds, so the delta costs little more than its multiply-adds.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"
#include "tessel/models/jina_v4/config.h"

namespace tessel::models::jina_v4 {

// The two LoRA factors of one projection and task, as stored: A [r, in] and B [out, r].
struct FactorPair {
  mlx::Array a;
  mlx::Array b;

  // Second handles on both factors; no data is copied.
  Result<FactorPair> share() const;
};

struct Linear {
  mlx::Array weight;  // [out, in]
  std::optional<mlx::Array> bias;  // [out]
  std::optional<FactorPair> lora;  // attached by a task switch
  float lora_scale = 1.0f;
  // Built by a task switch beside `lora`: [W | 0 | s B | 0], the dense columns followed by one
  // slot per first factor of the projections that share this input, this projection's scaled
  // second factor in its own slot. One product over [x | x A^T] (the group's first factors
  // stacked) then gives the dense product and the delta together, rounded once, instead of a
  // thin product and a pass over the whole output per projection. `weight` is then a view of
  // the leading columns, so the dense values are held once.
  std::optional<mlx::Array> fused;

  // x W^T (+ b) (+ s (x A^T) B^T), x [..., in] -> [..., out].
  Result<mlx::Array> forward(const mlx::Array& x, mlx::Device device) const;
  // s (t B^T) of the first factor's product t = x A^T, in t's element type.
  Result<mlx::Array> lora_delta(const mlx::Array& t, mlx::Device device) const;
};

struct Mlp {
  Linear gate_proj, up_proj, down_proj;

  // down(silu(gate x) * up x).
  Result<mlx::Array> forward(const mlx::Array& x, mlx::Device device) const;
};

struct Attention {
  Linear q_proj, k_proj, v_proj, o_proj;
  int32_t num_heads = 0;
  int32_t num_kv_heads = 0;
  int32_t head_dim = 0;
  float scale = 1.0f;  // head_dim^-0.5
  float rope_theta = 1000000.0f;
};

struct RmsWeight {
  mlx::Array weight;
  float eps = 1e-6f;
};

struct DecoderLayer {
  Attention self_attn;
  Mlp mlp;
  RmsWeight input_layernorm;
  RmsWeight post_attention_layernorm;
};

struct JinaV4Text {
  mlx::Array embed_tokens;  // [vocab, hidden]
  std::vector<DecoderLayer> layers;
  RmsWeight norm;
  uint64_t hidden_size = 0;

  // The rows of the ids (low 32 bits each) from the token table: [1, L, hidden].
  Result<mlx::Array> embed(std::span<const int64_t> ids, mlx::Device device) const;
  // Final hidden states [1, L, hidden] of the ids with plain rotary positions.
  Result<mlx::Array> forward_hidden(std::span<const int64_t> ids, mlx::Device device = mlx::Device::Gpu) const;
  // The same from prompt embeddings [1, L, hidden], queries and keys rotated by the tables.
  Result<mlx::Array> forward_hidden_from_embeds_mrope(const mlx::Array& embeds, const mlx::Array& cos,
                                                      const mlx::Array& sin,
                                                      mlx::Device device = mlx::Device::Gpu) const;
};

// A projection's fused weight for one factor pair: its dense weight, `before` zero columns, s B
// (in the weight's element type), then `after` zero columns; evaluated, so products read it as
// stored.
Result<mlx::Array> fuse_factors(const mlx::Array& weight, const FactorPair& pair, float scale, int32_t before,
                                int32_t after, mlx::Device device = mlx::Device::Gpu);

// Rotate-half rotation of x [B, heads, L, D] by tables broadcastable to it: x cos + (-x2, x1) sin.
Result<mlx::Array> apply_rotary_mrope(const mlx::Array& x, const mlx::Array& cos, const mlx::Array& sin,
                                      mlx::Device device);
// x [B, K, L, D] with each key/value head repeated n times in a row: [B, K n, L, D].
Result<mlx::Array> repeat_kv(const mlx::Array& x, int32_t n, mlx::Device device);

// The text tower of the folder in its stored element type, without adapters.
Result<JinaV4Text> load_text_tower(const std::filesystem::path& model_dir, const JinaV4Config& config);
// multi_vector_projector.weight and .bias, both required, as stored.
Result<Linear> load_multi_vector_projector(const std::filesystem::path& model_dir, const JinaV4Config& config);

}  // namespace tessel::models::jina_v4
