#pragma once
// RMS-norm weights stored as an offset from one (scale = 1 + w): the one is added once at load
// time, so every forward pass hands the stored array to the standard fast RMS norm.

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"

namespace tessel::runtime {

struct RmsNormShifted {
  mlx::Array weight;  // 1 + w, with w's shape and element type (lazy until first used)
  float eps = 0.0f;

  // The shifted weight of the checkpoint weight w; runtime failures are returned unchanged.
  static Result<RmsNormShifted> from_weight(const mlx::Array& w, float eps);
};

}  // namespace tessel::runtime
