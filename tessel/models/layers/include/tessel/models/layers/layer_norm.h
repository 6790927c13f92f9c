#pragma once
// Layer normalisation over the last axis with a learned scale and bias, computed in f32: the
// mean and the biased variance as sums times 1/n (the reciprocal taken in f32).

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"

namespace tessel::models::layers {

struct LayerNorm {
  mlx::Array weight;
  mlx::Array bias;
  float eps = 1e-5f;

  // (x - mean) / sqrt(var + eps) * weight + bias, in f32; an input without axes is Error::Model.
  Result<mlx::Array> forward(const mlx::Array& x, mlx::Device device) const;
};

}  // namespace tessel::models::layers
