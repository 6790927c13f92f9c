#pragma once
// The Gemma 4 conformer audio tower: two stride-2 convolution blocks (channel layer norm, ReLU)
// over the log-mel frames, a projection to the conformer width, conformer blocks (feed-forward
// half, chunked local attention with relative positions and a soft cap, light depthwise
// convolution, feed-forward half), an optional output projection, and padded frames zeroed.
// One output frame per four input frames. All in f32.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"
#include "tessel/models/gemma4/vision/multimodal_embedder.h"
#include "tessel/models/gemma4_audio/config.h"
#include "tessel/models/layers/rms_norm.h"

namespace tessel::models::gemma4::audio {

using vision::ClippableLinear;

// Layer norm over the channel axis without a bias.
struct ChannelLayerNorm {
  mlx::Array weight;  // [C]
  float eps = 1e-6f;

  Result<mlx::Array> forward(const mlx::Array& x, mlx::Device device) const;
};

struct SscpConvBlock {
  ChannelLayerNorm norm;
  mlx::Array conv;  // [C_out, k_t, k_f, C_in]
  int32_t time_stride = 2;

  // x [B, T, F, C_in] and mask [B, T] -> x [B, T', F', C_out] and mask [B, T'].
  Result<std::pair<mlx::Array, mlx::Array>> forward(const mlx::Array& x, const mlx::Array& mask,
                                                    mlx::Device device) const;
};

struct SubSampleConvProjection {
  SscpConvBlock layer0, layer1;
  mlx::Array input_proj_linear;  // [D_h, F2 * C2]
};

struct ConformerFeedForward {
  layers::RmsNorm pre_layer_norm, post_layer_norm;
  ClippableLinear ffw_layer_1, ffw_layer_2;
  float gradient_clipping = 1e10f;
  float residual_weight = 0.5f;

  Result<mlx::Array> forward(const mlx::Array& x, mlx::Device device) const;
};

struct ConformerLightConv1d {
  layers::RmsNorm pre_layer_norm, conv_norm;
  ClippableLinear linear_start, linear_end;
  mlx::Array depthwise_conv1d;  // [D_h, kernel, 1]
  float gradient_clipping = 1e10f;
  int32_t causal_padding = 4;  // kernel - 1, all on the left
  int32_t channels = 0;        // the group count

  Result<mlx::Array> forward(const mlx::Array& x, mlx::Device device) const;
};

struct AudioAttention {
  ClippableLinear q_proj, k_proj, v_proj, post;
  mlx::Array relative_k_proj;  // [D_h, D_h]
  mlx::Array per_dim_scale;    // [head_dim]
  std::vector<double> inv_timescales;
  uint64_t num_heads = 0;
  uint64_t head_dim = 0;
  uint64_t chunk_size = 0;          // W
  uint64_t max_past_horizon = 0;    // P
  uint64_t max_future_horizon = 0;  // R
  uint64_t context_size = 0;        // K = W + P + R
  float invalid_logits_value = -1e9f;
  float logit_cap = 50.0f;
  float q_scale = 0.0f;
  float k_scale = 0.0f;

  // h [B, T, D_h] with the padded-frame mask [B, T] and the validity table [W, K].
  Result<mlx::Array> forward(const mlx::Array& h, const mlx::Array& mask, const mlx::Array& validity,
                             mlx::Device device) const;
  // x [B, T, ...] -> [B, U, W, ...], U = ceil(T / W), zero-padded at the end.
  static Result<mlx::Array> convert_to_block(int32_t chunk, const mlx::Array& x, mlx::Device device);
  // x [B, T, ...] -> [B, U, K, ...]: window u covers frames u W - P .. u W - P + K - 1, zeros
  // outside the input.
  Result<mlx::Array> extract_block_context(const mlx::Array& x, mlx::Device device) const;
  // Query blocks [B, U, W, H, D] and key blocks [B, U, K, H, D] -> logits [B, H, U, W, K]:
  // content plus relative-position terms.
  Result<mlx::Array> rel_pos_logits(const mlx::Array& queries, const mlx::Array& keys, mlx::Device device) const;
  // x [B, H, U, W, F_r] (relative positions P .. -R) -> [B, H, U, W, K] with entry [w][c] the
  // term of position index c - w, 0 where that is outside 0 .. F_r - 1.
  static Result<mlx::Array> relative_shift(const mlx::Array& x, int32_t batch, int32_t heads, int32_t blocks,
                                           int32_t chunk, int32_t context, int32_t positions, mlx::Device device);
};

struct ConformerBlock {
  ConformerFeedForward feed_forward1, feed_forward2;
  AudioAttention self_attn;
  ConformerLightConv1d lconv1d;
  layers::RmsNorm norm_pre_attn, norm_post_attn, norm_out;
  float gradient_clipping = 1e10f;

  Result<mlx::Array> forward(const mlx::Array& x, const mlx::Array& mask, const mlx::Array& validity,
                             mlx::Device device) const;
};

struct AudioEncoder {
  Gemma4AudioConfig config;
  SubSampleConvProjection subsample_conv_projection;
  std::vector<ConformerBlock> layers;
  std::optional<std::pair<mlx::Array, mlx::Array>> output_proj;  // weight [D_out, D_h], bias [D_out]

  // features [B, T, F] and mask [B, T] (1 at padded frames) -> [B, T2, D_out].
  Result<mlx::Array> forward(const mlx::Array& features, const mlx::Array& mask, mlx::Device device) const;
  // Width of the encoded frames: the output projection's rows, else hidden_size.
  uint64_t output_width() const;
};

// The validity table [W, K] of the chunked attention: 1 where w <= c <= w + P + R.
Result<mlx::Array> local_validity(int32_t chunk, int32_t context, int32_t past_and_future);

// The attention's derived sizes and constants from the configuration, with the projections
// and arrays given.
AudioAttention build_attention(const Gemma4AudioConfig& config, ClippableLinear q_proj, ClippableLinear k_proj,
                               ClippableLinear v_proj, ClippableLinear post, mlx::Array relative_k_proj,
                               mlx::Array per_dim_scale);

// The tower of a model folder, every tensor in f32.
Result<AudioEncoder> load_audio_tower(const std::filesystem::path& model_dir, const Gemma4AudioConfig& config);

}  // namespace tessel::models::gemma4::audio
