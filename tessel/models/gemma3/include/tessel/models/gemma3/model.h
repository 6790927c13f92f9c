#pragma once
// Gemma3Text: the Gemma 3 text decoder. The token embedding is scaled by the square root of the
// width; layers alternate sliding-window (local) and global attention, each with per-head
// RMS-normalised queries and keys, rotary positions on its own base, and four "sandwich" norms
// around attention and the tanh-GELU feed-forward; a final norm, the head (separate or the
// tied embedding) and an optional logit softcap close it. Forwards answer the logits of the
// last position only. Every norm weight is stored shifted (1 + w).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/mlx/array.h"
#include "tessel/models/gemma3/config.h"
#include "tessel/models/layers/embedding.h"
#include "tessel/models/layers/linear.h"
#include "tessel/models/layers/mlp.h"
#include "tessel/models/layers/rms_norm.h"
#include "tessel/models/text_generation/decoder_stack.h"

namespace tessel::models::gemma3 {

using layers::Linear;

struct Attention {
  Linear q_proj = Linear::dense(mlx::Array());
  Linear k_proj = Linear::dense(mlx::Array());
  Linear v_proj = Linear::dense(mlx::Array());
  Linear o_proj = Linear::dense(mlx::Array());
  // Quantized q, k and v stacked into one product (layers::stack_quantized_rows); q_proj, k_proj
  // and v_proj are then views of its rows. A decode step runs it as one job writing the heads.
  std::optional<Linear> qkv;
  layers::RmsNorm q_norm;  // over one head
  layers::RmsNorm k_norm;
  int32_t num_attention_heads = 0;
  int32_t num_key_value_heads = 0;
  int32_t head_dim = 0;
  int32_t sliding_window = 0;
  float scale = 0.0625f;
  float rope_base = 10000.0f;  // the local base on sliding layers, the global base otherwise
  bool is_sliding = false;
};

struct DecoderLayer {
  Attention self_attn;
  layers::Mlp mlp;  // tanh-GELU gate
  layers::RmsNorm input_layernorm;
  layers::RmsNorm post_attention_layernorm;
  layers::RmsNorm pre_feedforward_layernorm;
  layers::RmsNorm post_feedforward_layernorm;

  // x [B, L, hidden] whose first token sits at absolute position `offset` -> [B, L, hidden].
  Result<mlx::Array> forward(const mlx::Array& x, int32_t offset, kv_quant::KvCache* cache, mlx::Device device) const;
  // The same with input_layernorm(x) given as `normed` (null: made here), and the output also
  // passed through next_norm in the pass that adds the last residual when next_norm is given.
  Result<LayerOutput> forward_chained(const mlx::Array& x, const mlx::Array* normed, const layers::RmsNorm* next_norm,
                                      int32_t offset, kv_quant::KvCache* cache, mlx::Device device) const;
};

struct Gemma3Text {
  layers::Embedding embed_tokens;  // also the head when there is no lm_head
  std::optional<Linear> lm_head;
  Gemma3TextConfig config;
  std::vector<DecoderLayer> layers;
  layers::RmsNorm norm;
  std::string model_id;  // weights signature; keys the model's prompt-cache snapshots

  // caches: one per layer, or null/empty for an uncached pass. Logits [1, 1, vocab].
  Result<mlx::Array> forward_seq_with_cache(std::span<const uint32_t> ids, std::vector<kv_quant::KvCache>* caches,
                                            mlx::Device device) const;
  // ids: I32 [L].
  Result<mlx::Array> forward_arr(const mlx::Array& ids, int32_t length, std::vector<kv_quant::KvCache>* caches,
                                 mlx::Device device) const;
  // h: the scaled input embeddings [1, L, hidden].
  Result<mlx::Array> forward_h(mlx::Array h, int32_t length, std::vector<kv_quant::KvCache>* caches,
                               mlx::Device device) const;
};

}  // namespace tessel::models::gemma3
