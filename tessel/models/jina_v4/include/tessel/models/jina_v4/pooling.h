#pragma once
// Pooling helpers shared by the text and image embeddings: per-row normalisation, the host
// read-back, Matryoshka size checks and the cut of a projected prompt into token vectors.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"

namespace tessel::models::jina_v4 {

// x / sqrt(sum of squares over the last axis + 1e-12): an all-zero row stays zero.
Result<mlx::Array> l2_normalize_last(const mlx::Array& x, mlx::Device device = mlx::Device::Gpu);
// Every element of x, row-major, as host f32.
Result<std::vector<float>> to_f32_vec(const mlx::Array& x);
// size when one of the allowed sizes equals it, else Error::Config.
Result<uint64_t> validate_truncate_dim(uint64_t size, std::span<const uint64_t> allowed);
// Projected states [1, L, W]: L unit vectors of W values.
Result<std::vector<std::vector<float>>> multi_vector(const mlx::Array& projected);
// A pooled [1, width] vector normalised, then (when asked) cut to an allowed size and
// normalised again, read back to the host.
Result<std::vector<float>> finish_single(const mlx::Array& pooled, std::optional<uint64_t> truncate,
                                         std::span<const uint64_t> allowed);

}  // namespace tessel::models::jina_v4
