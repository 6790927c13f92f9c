#pragma once
// BitNetText: the BitNet decoder. Its projections were ternary in the model folder and are
// decoded once at load (ternary.h); RMS sub-norms sit before the attention output projection
// and before the MLP's down projection; the MLP gates with squared ReLU; the head is the
// transposed token table. Forwards answer the logits of the last position only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/mlx/array.h"
#include "tessel/models/bitnet/config.h"
#include "tessel/models/layers/embedding.h"
#include "tessel/models/layers/linear.h"
#include "tessel/models/layers/rms_norm.h"

namespace tessel::models::bitnet {

using layers::Linear;

// A projection of RMS-normalised input: the sub-norm and the projection after it.
struct NormedLinear {
  layers::RmsNorm norm;
  Linear proj = Linear::dense(mlx::Array());

  Result<mlx::Array> forward(const mlx::Array& x, mlx::Device device) const;
};

struct BitNetAttention {
  Linear q_proj = Linear::dense(mlx::Array());
  Linear k_proj = Linear::dense(mlx::Array());
  Linear v_proj = Linear::dense(mlx::Array());
  NormedLinear o_proj;  // attn_sub_norm, then o_proj
  int32_t num_attention_heads = 0;
  int32_t num_key_value_heads = 0;
  int32_t head_dim = 0;
  float scale = 1.0f;  // 1 / sqrt(head_dim)
  float rope_theta = 500000.0f;
};

struct BitNetMlp {
  Linear gate_proj = Linear::dense(mlx::Array());
  Linear up_proj = Linear::dense(mlx::Array());
  NormedLinear down_proj;  // ffn_sub_norm, then down_proj

  // down(sub_norm(relu(gate y)^2 * up y)).
  Result<mlx::Array> forward(const mlx::Array& y, mlx::Device device) const;
};

struct BitNetDecoderLayer {
  BitNetAttention self_attn;
  BitNetMlp mlp;
  layers::RmsNorm input_layernorm;
  layers::RmsNorm post_attention_layernorm;

  // x [B, L, hidden] at absolute position offset -> [B, L, hidden].
  Result<mlx::Array> forward(const mlx::Array& x, int32_t offset, kv_quant::KvCache* cache,
                             mlx::Device device) const;
};

struct BitNetText {
  layers::Embedding embed_tokens;  // dense, as stored; transposed it is the head
  std::optional<Linear> lm_head;   // always empty: BitNet ties its head to the token table
  std::vector<BitNetDecoderLayer> layers;
  layers::RmsNorm norm;
  BitNetConfig config;
  std::string model_id;  // weights signature; keys the model's prompt-cache snapshots

  // ids: I32 [L]; caches: one per layer or null. Logits of the last position [1, 1, vocab].
  Result<mlx::Array> forward_arr(const mlx::Array& ids, int32_t length,
                                 std::vector<kv_quant::KvCache>* caches, mlx::Device device) const;
  Result<mlx::Array> forward_seq_with_cache(std::span<const uint32_t> ids,
                                            std::vector<kv_quant::KvCache>* caches, mlx::Device device) const;
};

// Reads config.json, opens the shards and decodes every ternary projection.
Result<BitNetText> load_from_path(const std::filesystem::path& model_dir);

}  // namespace tessel::models::bitnet
