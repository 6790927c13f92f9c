#pragma once
// RMS normalisation over the last axis with an optional learned scale.

#include <optional>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"

namespace tessel::models::layers {

struct RmsNorm {
  std::optional<mlx::Array> weight;  // absent: unit scale
  float eps = 1e-6f;

  Result<mlx::Array> forward(const mlx::Array& x, mlx::Device device) const;
};

}  // namespace tessel::models::layers
