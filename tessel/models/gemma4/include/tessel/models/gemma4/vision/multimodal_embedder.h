#pragma once
// Pieces the Gemma 4 encoders share: ClippableLinear (a bias-free f32 linear layer whose input
// and output the checkpoint may clamp) and MultimodalEmbedder (a weightless RMS norm, then a
// dense or quantized projection into the text model's embedding space), with their loaders.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"
#include "tessel/models/layers/linear.h"
#include "tessel/models/layers/quant.h"
#include "tessel/models/load_util/shard_tensors.h"

namespace tessel::models::gemma4::vision {

struct ClippableLinear {
  // input_min, input_max, output_min, output_max as the checkpoint stores them.
  std::optional<std::array<mlx::Array, 4>> clip;
  mlx::Array weight;  // f32 [out, in]

  // x [.., in] -> [.., out], clamped before and after when the layer has bounds.
  Result<mlx::Array> forward(const mlx::Array& x, mlx::Device device) const;
};

struct MultimodalEmbedder {
  layers::Linear embedding_projection = layers::Linear::dense(mlx::Array());
  float eps = 1e-6f;

  // x [.., in] -> [.., out].
  Result<mlx::Array> forward(const mlx::Array& x, mlx::Device device) const;
  // The projection's input width, when its form tells it (not for a rotation-quantized one).
  std::optional<int64_t> projection_input_dim() const;
};

struct QuantSettings {
  int32_t group_size = 32;
  int32_t bits = 8;
  layers::QuantMode mode = layers::QuantMode::Mxfp8;
};

// config.json's "quantization" group size, bits and mode (32, 8, "mxfp8" when absent).
Result<QuantSettings> read_quant_params(const std::filesystem::path& model_dir);

// "{prefix}.linear.weight", and the four bounds when `allow_clip` and the checkpoint has
// "{prefix}.input_min". `what` names the family and stage in a not-found error.
Result<ClippableLinear> load_clippable_linear(ShardTensors& tensors, const std::string& prefix, bool allow_clip,
                                             std::string_view what);

// "{prefix}.embedding_projection": quantized when some shard holds its ".scales", else dense f32.
Result<MultimodalEmbedder> load_multimodal_embedder(const std::filesystem::path& model_dir, std::string_view prefix,
                                                    float eps);

}  // namespace tessel::models::gemma4::vision
