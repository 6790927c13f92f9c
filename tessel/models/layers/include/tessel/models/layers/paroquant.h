#pragma once
// The input rotation of rotation-quantized (ParoQuant) layers as a custom kernel: each row is
// scaled per channel, then, inside groups of group_size channels, rotated pair by pair in krot
// steps. The kernel is looked up by name; its CPU implementation is registered beside it.

#include <cstdint>
#include <string>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"
#include "tessel/mlx/metal_kernel.h"

namespace tessel::models::layers {

inline constexpr uint32_t kParoMaxKrot = 16;
inline constexpr uint32_t kParoMaxGroupSize = 256;

// x [rows, hidden] in bf16, f16 or f32 -> the rotated rows, same shape and element type; the
// arithmetic is f32. packed_pairs I32 [krot, hidden / 2]; cos_theta, sin_theta F16 of the same
// shape; channel_scales F16 [hidden] or [1, hidden].
Result<mlx::Array> paro_rotate(const mlx::Array& x, const mlx::Array& packed_pairs, const mlx::Array& cos_theta,
                               const mlx::Array& sin_theta, const mlx::Array& channel_scales, uint32_t krot,
                               uint32_t group_size, mlx::Device device);

// The kernel that rotates tiles of `rows_per_tile` rows ("tessel_paro_rotate_r{R}").
Result<mlx::MetalKernel> build_paro_kernel(int32_t rows_per_tile);

}  // namespace tessel::models::layers
