#pragma once
// LagunaText: the Laguna decoder. Each layer attends either over the full causal past (its
// leading head dimensions rotated) or over a sliding window (every dimension rotated), gates
// each head's output with softplus(g_proj(h)), and runs either a dense SwiGLU MLP or a sparse
// mixture of experts: sigmoid routing with a score-correction bias, the chosen experts' outputs
// weighted by their normalised scores, plus an always-on shared expert. Forwards answer the
// logits of the last position only.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/mlx/array.h"
#include "tessel/models/laguna/config.h"
#include "tessel/models/layers/embedding.h"
#include "tessel/models/layers/experts.h"
#include "tessel/models/layers/linear.h"
#include "tessel/models/layers/mlp.h"
#include "tessel/models/layers/rms_norm.h"

namespace tessel::models::laguna {

using layers::Linear;

struct Attention {
  Linear q_proj = Linear::dense(mlx::Array());
  Linear k_proj = Linear::dense(mlx::Array());
  Linear v_proj = Linear::dense(mlx::Array());
  Linear o_proj = Linear::dense(mlx::Array());
  Linear g_proj = Linear::dense(mlx::Array());  // one gate value per query head
  layers::RmsNorm q_norm;
  layers::RmsNorm k_norm;
  int32_t num_attention_heads = 0;  // this layer's query heads
  int32_t num_key_value_heads = 0;
  int32_t head_dim = 0;
  bool sliding = false;
  int32_t sliding_window = 0;
  int32_t full_rotary_dims = 0;
  float full_theta = 500000.0f;
  float sliding_theta = 10000.0f;
  float scale = 1.0f;  // head_dim^-0.5
};

struct SparseMoeBlock {
  Linear router = Linear::dense(mlx::Array());  // [E, hidden]
  mlx::Array score_bias;                        // [E]; zeros when the checkpoint has none
  layers::SwitchMlp experts;                    // stacked over the E routed experts
  layers::Mlp shared_expert;
  int32_t num_experts = 0;
  int32_t num_experts_per_tok = 0;
  float routed_scaling_factor = 1.0f;

  // x [B, L, hidden] -> [B, L, hidden].
  Result<mlx::Array> forward(const mlx::Array& x, mlx::Device device) const;
};

// A dense SwiGLU block, or a sparse block held by reference.
using Mlp = std::variant<layers::Mlp, std::shared_ptr<const SparseMoeBlock>>;

struct DecoderLayer {
  Attention self_attn;
  Mlp mlp;
  layers::RmsNorm input_layernorm;
  layers::RmsNorm post_attention_layernorm;

  // x [B, L, hidden] at absolute position offset -> [B, L, hidden].
  Result<mlx::Array> forward(const mlx::Array& x, int32_t offset, kv_quant::KvCache* cache,
                             mlx::Device device) const;
};

struct LagunaText {
  layers::Embedding embed_tokens;  // also the head when there is no lm_head
  std::optional<Linear> lm_head;
  std::vector<DecoderLayer> layers;
  layers::RmsNorm norm;
  LagunaConfig config;
  std::string model_id;  // weights signature; keys the model's prompt-cache snapshots

  // ids: I32 [L]; caches: one per layer or null. Logits of the last position [1, 1, vocab].
  Result<mlx::Array> forward_arr(const mlx::Array& ids, int32_t length,
                                 std::vector<kv_quant::KvCache>* caches, mlx::Device device) const;
  Result<mlx::Array> forward_seq_with_cache(std::span<const uint32_t> ids,
                                            std::vector<kv_quant::KvCache>* caches, mlx::Device device) const;
};

Result<LagunaText> load_from_path(const std::filesystem::path& model_dir);

}  // namespace tessel::models::laguna
