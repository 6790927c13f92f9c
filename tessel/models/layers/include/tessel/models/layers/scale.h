#pragma once
// Multiplying activations by a constant the way the checkpoints' reference code does: the
// constant is made in f32 and converted to the activations' element type first, so a bf16
// stream is multiplied by the bf16-rounded constant and stays bf16.

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"

namespace tessel::models::layers {

// x · value, value rounded to x's element type.
Result<mlx::Array> scale_in_dtype(const mlx::Array& x, float value, mlx::Device device);

}  // namespace tessel::models::layers
