#pragma once
// The residual addition of the Gemma 3 layer as a compiled closure, one per element type and
// device. In f16 the sum is taken in f32 and clipped to the f16 range, so a large activation
// saturates instead of becoming infinite.

#include <cstddef>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"

namespace tessel::models::gemma3 {

// residual + h (saturating at ±65504 for f16).
Result<mlx::Array> clip_residual_fused(const mlx::Array& residual, const mlx::Array& h, mlx::Device device);

// Closures compiled so far (for tests).
size_t clip_residual_cache_size();

}  // namespace tessel::models::gemma3
