#pragma once
// What the 4-bit and 3-bit turbo kernels share: their CPU implementations and the checks and
// launches of their wrappers.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "tessel/core/error.h"
#include "tessel/kv-quant/codec_kernel.h"
#include "tessel/mlx/array.h"

namespace tessel::kv_quant::turbo_kernels {

// One wrapper's family: its bit width, code words per group, the threads a group's encode and
// decode launch use, and whether a codebook buffer is passed.
struct Family {
  int bits;
  int words_per_group;
  int decode_threads_per_group;  // 4 (one per word) or 32 (one per value)
  bool codebook_buffer;
};

using KernelGetter = Result<const mlx::MetalKernel*> (*)();

Result<std::pair<mlx::Array, mlx::Array>> quantize(const char* fn, const Family& family, KernelGetter kernel,
                                                   const mlx::Array& x, const mlx::Array* codebook);
Result<mlx::Array> dequantize(const char* fn, const Family& family, KernelGetter kernel, const mlx::Array& codes,
                              const mlx::Array& scales, const mlx::Array* codebook,
                              const std::array<int32_t, 4>& original_shape, mlx::Dtype out_dtype);

// One group of 32 values as the built-in codebook's encoder kernel of that width (4 or 3 bits)
// writes it: the indices packed at `out` (4·bits bytes), the scale returned.
float encode_builtin_group(int bits, const float* x, uint8_t* out);

// CPU implementations: encode (inputs inp[, cb]; outputs codes, scales) and decode (inputs
// codes, scales[, cb]; output out) of one family.
mlx::KernelImplementation encode_implementation(Family family);
mlx::KernelImplementation decode_implementation(Family family);

}  // namespace tessel::kv_quant::turbo_kernels
