#pragma once
// Element-wise activations beyond the runtime's own.

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"

namespace tessel::models::layers {

// log(1 + exp(x)) in x's element type, computed as max(x, 0) + log1p(exp(-|x|)) so that large
// inputs give x rather than an overflowed infinity.
Result<mlx::Array> softplus(const mlx::Array& x, mlx::Device device);

}  // namespace tessel::models::layers
