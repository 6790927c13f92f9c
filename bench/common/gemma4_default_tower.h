/*
 * Builds a vision model in memory from the config's default values, with no weight files read. One
 * random array is drawn for each kind of projection, and the block loop clones those same arrays
 * into every block, while the patch projection and position table are drawn once for the model.
 * The generator has a fixed seed, so the order of the draws decides the values.
 */
#pragma once
// The default Gemma 4 vision tower (768 wide, 16 blocks, 12 heads, patch 16, pooling 3) with
// random f32 weights. Its blocks share one set of weights: the work is the same as a real
// tower's, the memory a sixteenth.

#include <cmath>
#include <random>

#include "bench/common/f32_arrays.h"
#include "tessel/models/gemma4/vision/tower.h"

namespace bench {

inline tessel::models::gemma4::vision::VisionModel gemma4_default_tower() {
  namespace vision = tessel::models::gemma4::vision;
  using tessel::mlx::Array;
  // Sets the weight alone; the layer's other members keep their defaults.
  const auto linear = [](const Array& weight) {
    vision::ClippableLinear l;
    l.weight = clone(weight);
    return l;
  };
  const auto norm = [](const Array& weight, float eps) { return tessel::models::layers::RmsNorm{clone(weight), eps}; };

  const vision::Gemma4VisionConfig c;
  std::mt19937 random(5);
  const auto d = static_cast<int32_t>(c.hidden_size), inter = static_cast<int32_t>(c.intermediate_size);
  const auto hd = static_cast<int32_t>(c.head_dim), heads = static_cast<int32_t>(c.num_attention_heads);
  const auto kv = static_cast<int32_t>(c.num_key_value_heads);
  // Bounds the uniform draw by one over the root of the input width, so sums over wide inputs
  // don't grow with the width: 768 inputs give about 0.036.
  const auto spread = [](int32_t in) { return 1.0f / std::sqrt(static_cast<float>(in)); };
  // Weights are [outputs, inputs]; k and v are sized by the key/value heads, which may differ from
  // the query heads.
  const Array q = random_f32({heads * hd, d}, spread(d), random), k = random_f32({kv * hd, d}, spread(d), random);
  const Array v = random_f32({kv * hd, d}, spread(d), random), o = random_f32({d, heads * hd}, spread(heads * hd), random);
  const Array gate = random_f32({inter, d}, spread(d), random), up = random_f32({inter, d}, spread(d), random);
  const Array down = random_f32({d, inter}, spread(inter), random);
  // Norm weights of one leave the normalised values unscaled.
  const Array wide = ones_f32(d), head = ones_f32(hd);
  vision::VisionModel model;
  model.config = c;
  const auto p = static_cast<int32_t>(c.patch_size);
  // A flattened patch has 3 * 16 * 16 = 768 inputs.
  model.input_proj = random_f32({d, 3 * p * p}, 1.0f / static_cast<float>(p), random);
  model.position_table = random_f32({2, static_cast<int32_t>(c.position_embedding_size), d}, 0.02f, random);
  for (uint64_t i = 0; i < c.num_hidden_layers; ++i) {
    vision::Block block;
    block.input_layernorm = norm(wide, c.rms_norm_eps);
    block.post_attention_layernorm = norm(wide, c.rms_norm_eps);
    block.pre_feedforward_layernorm = norm(wide, c.rms_norm_eps);
    block.post_feedforward_layernorm = norm(wide, c.rms_norm_eps);
    vision::Attention& a = block.self_attn;
    a.q_proj = linear(q);
    a.k_proj = linear(k);
    a.v_proj = linear(v);
    a.o_proj = linear(o);
    // Sized to one head, not the full width.
    a.q_norm = norm(head, c.rms_norm_eps);
    a.k_norm = norm(head, c.rms_norm_eps);
    a.num_heads = heads;
    a.num_kv_heads = kv;
    a.head_dim = hd;
    a.eps = c.rms_norm_eps;
    block.mlp.gate_proj = linear(gate);
    block.mlp.up_proj = linear(up);
    block.mlp.down_proj = linear(down);
    model.blocks.push_back(std::move(block));
  }
  return model;
}

}  // namespace bench
