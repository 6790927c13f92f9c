#pragma once
// q8_0: symmetric absolute-maximum quantization over groups of 128 consecutive values, one f32
// scale (max / 127) per group and one signed 8-bit code per value. Rows of heads of 64 that 128
// does not divide (three or five heads) take groups of 64, one per head. The CPU pair is the
// reference; the kernel pair (tessel_q8_quantize, tessel_q8_dequantize) packs four codes into
// each 32-bit word, first value in the low byte, so the CPU code bytes read as little-endian
// words are exactly the kernel's words. The two encoders differ only in exact halves (the CPU
// rounds away from zero, the kernel to even).

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/kv-quant/codec_kernel.h"
#include "tessel/mlx/array.h"

namespace tessel::kv_quant {

inline constexpr int32_t kQ8GroupSize = 128;
inline constexpr int32_t kQ8NarrowGroupSize = 64;

// The group of rows `width` values wide made of heads of `head_dim`: 128 where it divides the
// rows, else 64 where that divides each head (a group never straddles two heads), else 0 (the
// codec does not tile such rows).
constexpr int32_t q8_group_of_row(int64_t width, int64_t head_dim) {
  if (width > 0 && width % kQ8GroupSize == 0) return kQ8GroupSize;
  if (width > 0 && head_dim > 0 && width % head_dim == 0 && head_dim % kQ8NarrowGroupSize == 0)
    return kQ8NarrowGroupSize;
  return 0;
}

// Appends the codes and scales of x (a multiple of `group` values; group 128 or 64) to `codes`
// and `scales`; nothing is appended on failure.
Result<void> q8_quantize_append(std::span<const float> x, std::vector<int8_t>& codes, std::vector<float>& scales,
                                int32_t group = kQ8GroupSize);
// One f32 per code: scale[g] × code for each group g that has a scale, 0 past the last scale.
std::vector<float> q8_dequantize(std::span<const int8_t> codes, std::span<const float> scales,
                                 int32_t group = kQ8GroupSize);

// Kernel path: x of any shape and float type, flattened row-major -> (codes U32 [n/4],
// scales F32 [n/group]).
Result<std::pair<mlx::Array, mlx::Array>> q8_quantize_gpu(const mlx::Array& x, int32_t group = kQ8GroupSize);
// codes and scales -> one array of `original_shape` (1 to 4 entries) in out_dtype.
Result<mlx::Array> q8_dequantize_gpu(const mlx::Array& codes, const mlx::Array& scales,
                                     std::span<const int32_t> original_shape, mlx::Dtype out_dtype,
                                     int32_t group = kQ8GroupSize);

// The two kernel slots.
Result<const mlx::MetalKernel*> q8_quant_kernel();
Result<const mlx::MetalKernel*> q8_dequant_kernel();

}  // namespace tessel::kv_quant
