#pragma once
// Building a Qwen3Text from a model folder: configuration, dense or quantized projections
// (affine, mxfp8, mxfp4, nvfp4; per-tensor overrides honoured), bf16 norms and scales, fused
// QKV where the three projections agree, and one YaRN table shared by every layer.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tessel/core/error.h"
#include "tessel/models/layers/embedding.h"
#include "tessel/models/layers/mlp.h"
#include "tessel/models/layers/rms_norm.h"
#include "tessel/models/load_util.h"
#include "tessel/models/qwen3/model.h"

namespace tessel::models::qwen3 {

Result<Qwen3Text> load_from_path(const std::filesystem::path& model_dir,
                                 std::optional<YarnOverride> yarn_override = std::nullopt);

// "{stem}.weight" dense, or quantized when "{stem}.scales" exists; scales and biases in bf16.
Result<Linear> load_linear(Weights& weights, const Qwen3Config& config, std::string_view stem);
// "{stem}.weight" in bf16 with the model's epsilon.
Result<layers::RmsNorm> load_norm(Weights& weights, float eps, std::string_view stem);
// The token table as an embedding, dense or quantized as it was loaded.
layers::Embedding embedding_from_table(Linear table);

// Head counts, head size, scale and rotary base of one layer's attention.
template <typename Attn, typename Config>
void set_attention_shape(Attn& attn, const Config& config, int32_t head_dim, float scale) {
  attn.num_attention_heads = static_cast<int32_t>(config.num_attention_heads);
  attn.num_key_value_heads = static_cast<int32_t>(config.num_key_value_heads);
  attn.head_dim = head_dim;
  attn.scale = scale;
  attn.rope_theta = config.rope_theta;
}

// The SwiGLU feed-forward of layer prefix `l` ("model.layers.N"); load: stem -> Result<Linear>.
template <typename Load>
Result<layers::Mlp> load_swiglu_mlp(Load&& load, const std::string& l) {
  layers::Mlp mlp{
      .gate = TRY(load(l + ".mlp.gate_proj")),
      .up = TRY(load(l + ".mlp.up_proj")),
      .down = TRY(load(l + ".mlp.down_proj")),
      .activation = layers::MlpActivation::Silu,
  };
  return mlp;
}

}  // namespace tessel::models::qwen3
