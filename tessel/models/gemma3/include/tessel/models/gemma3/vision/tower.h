#pragma once
// The Gemma 3 vision tower (a SigLIP-style encoder over the patches of a fixed-size square
// image: LayerNorms with bias, full attention, exact-GELU MLP) and the multimodal projector
// that average-pools its patch grid to tokens_per_side^2 soft tokens, RMS-normalises them with
// 1 + w and projects them to the text model's width. All in f32.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"
#include "tessel/models/gemma3/config.h"
#include "tessel/models/gemma3/vision/processor.h"
#include "tessel/models/layers/layer_norm.h"

namespace tessel::models::gemma3::vision {

using LayerNorm = layers::LayerNorm;

struct Linear {
  mlx::Array weight;  // [out, in]
  mlx::Array bias;    // [out]

  // x weight^T + bias.
  Result<mlx::Array> forward(const mlx::Array& x, mlx::Device device) const;
};

struct Mlp {
  Linear fc1, fc2;

  // fc2(gelu(fc1(x))), GELU in its exact form.
  Result<mlx::Array> forward(const mlx::Array& x, mlx::Device device) const;
};

struct EncoderLayer {
  LayerNorm layer_norm1, layer_norm2;
  Linear q_proj, k_proj, v_proj, out_proj;
  Mlp mlp;
  int32_t num_heads = 0;
  int32_t head_dim = 0;
  float scale = 1.0f;  // head_dim^-0.5

  // x [B, N, D] -> [B, N, D].
  Result<mlx::Array> forward(const mlx::Array& x, mlx::Device device) const;
};

struct VisionModel {
  std::vector<EncoderLayer> layers;
  uint64_t hidden_size = 0;
  uint64_t patch_size = 0;
  uint64_t image_size = 0;
  uint64_t num_channels = 3;
  mlx::Array patch_weight;  // [D, p, p, C]
  mlx::Array patch_bias;    // [D]
  mlx::Array position_embedding;  // [(S / p)^2, D]
  LayerNorm post_layernorm;

  // The patch features [1, (S / p)^2, D] of one S x S image.
  Result<mlx::Array> forward(const Gemma3PixelValues& image, mlx::Device device) const;
};

struct MultiModalProjector {
  mlx::Array norm_weight;        // the stored weight plus 1
  mlx::Array projection_weight;  // [D, text hidden], used as stored
  uint64_t patches_per_side = 0;
  uint64_t tokens_per_side = 0;
  uint64_t kernel = 0;
  float eps = 1e-6f;

  // [B, N, D] -> [B, tokens_per_side^2, text hidden].
  Result<mlx::Array> forward(const mlx::Array& features, mlx::Device device) const;
};

// Error::Config for a configuration whose tower or projector cannot be built: a patch size of 0,
// an image smaller than one patch, a head width that does not divide the width, channels other
// than the three the processor makes, or a soft-token count that is no square whose side
// divides the patches per side.
Result<void> check_buildable(const Gemma3VisionConfig& config);

// The tower and projector of a model folder.
Result<std::pair<VisionModel, MultiModalProjector>> load_vision_tower(const std::filesystem::path& model_dir,
                                                                      const Gemma3VisionConfig& config);

// What a Gemma 3 model needs for image input.
struct Gemma3Vision {
  VisionModel tower;
  MultiModalProjector projector;
  Gemma3ImageProcessor processor;
};

// The folder's tower, projector and processor; nothing when config.json has no vision_config.
// A processor image size that differs from the tower's is a load failure (logged as a warning
// naming both): every image would be prepared at a size the tower refuses.
Result<std::optional<Gemma3Vision>> load_vision(const std::filesystem::path& model_dir);

}  // namespace tessel::models::gemma3::vision
