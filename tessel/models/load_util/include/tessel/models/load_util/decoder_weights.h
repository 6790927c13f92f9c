#pragma once
// Loading steps every decoder family takes alike: the token table as an embedding, the shape
// of a layer's attention and the SwiGLU feed-forward under the usual tensor names.

#include <cstdint>
#include <string>
#include <utility>

#include "tessel/core/error.h"
#include "tessel/models/layers/embedding.h"
#include "tessel/models/layers/linear.h"
#include "tessel/models/layers/mlp.h"

namespace tessel::models {

// The token table as an embedding, dense or quantized as it was loaded.
layers::Embedding embedding_from_table(layers::Linear table);

// Head counts, head size, scale and rotary base of one layer's attention.
template <typename Attn, typename Config>
void set_attention_shape(Attn& attn, const Config& config, int32_t head_dim, float scale) {
  attn.num_attention_heads = static_cast<int32_t>(config.num_attention_heads);
  attn.num_key_value_heads = static_cast<int32_t>(config.num_key_value_heads);
  attn.head_dim = head_dim;
  attn.scale = scale;
  attn.rope_theta = config.rope_theta;
}

// The SwiGLU feed-forward whose projections are "{prefix}.gate_proj", ".up_proj" and
// ".down_proj"; load: stem -> Result<Linear>.
template <typename Load>
Result<layers::Mlp> load_swiglu(Load&& load, const std::string& prefix) {
  layers::Linear gate = TRY(load(prefix + ".gate_proj"));
  layers::Linear up = TRY(load(prefix + ".up_proj"));
  layers::Linear down = TRY(load(prefix + ".down_proj"));
  layers::Mlp mlp{
      .gate = std::move(gate),
      .up = std::move(up),
      .down = std::move(down),
      .activation = layers::MlpActivation::Silu,
  };
  TRY_VOID(layers::stack_gate_up(mlp));
  return mlp;
}

// The SwiGLU feed-forward of layer prefix `l` ("model.layers.N").
template <typename Load>
Result<layers::Mlp> load_swiglu_mlp(Load&& load, const std::string& l) {
  return load_swiglu(std::forward<Load>(load), l + ".mlp");
}

}  // namespace tessel::models
