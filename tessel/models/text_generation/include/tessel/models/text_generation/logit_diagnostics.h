#pragma once
// Logit diagnostics of a generation's first step, from the host bytes of its logits.

#include <cstdint>
#include <span>

#include "tessel/mlx/dtype.h"

namespace tessel::models {

// NaN values among F32, Bf16 or F16 logits (a trailing partial element is ignored); 0 for
// any other element type.
uint64_t count_nan_in_bytes(std::span<const uint8_t> bytes, mlx::Dtype dtype);
// The largest absolute value, NaN ignored, infinities kept; 0 for empty input or another type.
float max_abs_from_bytes(std::span<const uint8_t> bytes, mlx::Dtype dtype);

}  // namespace tessel::models
