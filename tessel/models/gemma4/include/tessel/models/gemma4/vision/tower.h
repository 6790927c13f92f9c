#pragma once
// The Gemma 4 vision tower: patches of 2(v - 0.5) projected and given learned column and row
// embeddings, encoder blocks with two-dimensional rotary attention over all patches (scale 1,
// normalised queries, keys and values, sandwich norms, a tanh-GELU MLP of clippable linears),
// then k x k mean pooling into soft tokens times sqrt(width), optional standardization, and
// the multimodal embedder into the text model's width. All in f32.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"
#include "tessel/models/gemma4/preprocessor.h"
#include "tessel/models/gemma4/vision/config.h"
#include "tessel/models/gemma4/vision/multimodal_embedder.h"
#include "tessel/models/layers/rms_norm.h"

namespace tessel::models::gemma4::vision {

struct Attention {
  ClippableLinear q_proj, k_proj, v_proj, o_proj;
  layers::RmsNorm q_norm, k_norm;  // over one head
  int32_t num_heads = 0;
  int32_t num_kv_heads = 0;
  int32_t head_dim = 0;
  float eps = 1e-6f;  // of the weightless value norm
};

struct Mlp {
  ClippableLinear gate_proj, up_proj, down_proj;

  // down(gelu_tanh(gate(x)) * up(x)).
  Result<mlx::Array> forward(const mlx::Array& x, mlx::Device device) const;
};

struct Block {
  layers::RmsNorm input_layernorm, post_attention_layernorm, pre_feedforward_layernorm, post_feedforward_layernorm;
  Attention self_attn;
  Mlp mlp;

  // x [1, N, d] with the rotary tables [N, head_dim] -> [1, N, d].
  Result<mlx::Array> forward(const mlx::Array& x, const mlx::Array& cos, const mlx::Array& sin,
                             mlx::Device device) const;
};

struct VisionModel {
  std::optional<std::pair<mlx::Array, mlx::Array>> standardization;  // (std_bias, std_scale)
  std::vector<Block> blocks;
  Gemma4VisionConfig config;
  mlx::Array input_proj;      // [d, 3 p^2]
  mlx::Array position_table;  // [2, rows, d]: plane 0 by patch column, plane 1 by patch row

  // The pooled (and standardized) tower output [1, M, d] of one image.
  Result<mlx::Array> forward(const Gemma4PixelValues& image, mlx::Device device) const;
};

// The cos and sin tables [N, head_dim] of the patches at (cols[n], rows[n]): the first half of
// a row rotates by the column, the second by the row, each quarter at frequencies theta^(-i/q).
Result<std::pair<mlx::Array, mlx::Array>> rope_tables(int32_t head_dim, const std::vector<int32_t>& cols,
                                                      const std::vector<int32_t>& rows, float theta);
// x [L, H, head_dim] rotated by the tables: x cos + rotate_halves(x) sin.
Result<mlx::Array> apply_multidimensional_rope(const mlx::Array& x, const mlx::Array& cos, const mlx::Array& sin,
                                               mlx::Device device);

// The tower and the embed_vision embedder of a model folder, the tower in f32.
Result<std::pair<VisionModel, MultimodalEmbedder>> load_vision_tower(const std::filesystem::path& model_dir,
                                                                     const Gemma4VisionConfig& config);

// One image through the tower and the embedder: [1, M, D].
Result<mlx::Array> encode_image(const MultimodalEmbedder& embedder, const VisionModel& model,
                                const Gemma4PixelValues& image, mlx::Device device);

}  // namespace tessel::models::gemma4::vision
