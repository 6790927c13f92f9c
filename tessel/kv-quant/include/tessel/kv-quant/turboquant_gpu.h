#pragma once
// The turbo kernels: 4-bit with the built-in codebook (tessel_tq4_quantize/_dequantize), 4-bit
// with a caller's 16-entry codebook buffer (tessel_tq4_*_codebook_buffer) and 3-bit
// (tessel_tq3_quantize/_dequantize). They compute exactly the CPU codec's scales and indices:
// the same group of 32, scale rule, f32 boundaries and strict comparison, and words that equal
// the CPU bytes read little-endian. Trellis-coded, 1- and 2-bit codes have no kernel.

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"
#include "tessel/mlx/metal_kernel.h"

namespace tessel::kv_quant {

// x of any shape and float type -> (codes U32 [n/8], scales F32 [n/32]).
Result<std::pair<mlx::Array, mlx::Array>> turbo_quantize_v4_gpu(const mlx::Array& x);
// The same with a 16-entry F32 codebook.
Result<std::pair<mlx::Array, mlx::Array>> turbo_quantize_v4_codebook_buf_gpu(const mlx::Array& x,
                                                                             const mlx::Array& codebook);
// codes U32 [4G], scales F32 [G] -> original_shape (32·G values) in out_dtype.
Result<mlx::Array> turbo_dequantize_v4_gpu(const mlx::Array& codes, const mlx::Array& scales,
                                           const std::array<int32_t, 4>& original_shape, mlx::Dtype out_dtype);
Result<mlx::Array> turbo_dequantize_v4_codebook_buf_gpu(const mlx::Array& codes, const mlx::Array& scales,
                                                        const mlx::Array& codebook,
                                                        const std::array<int32_t, 4>& original_shape,
                                                        mlx::Dtype out_dtype);
// x -> (codes U32 [3G], scales F32 [G]).
Result<std::pair<mlx::Array, mlx::Array>> turbo_quantize_v3_gpu(const mlx::Array& x);
Result<mlx::Array> turbo_dequantize_v3_gpu(const mlx::Array& codes, const mlx::Array& scales,
                                           const std::array<int32_t, 4>& original_shape, mlx::Dtype out_dtype);

// The headers shared by each family's kernels (built once per process): CB and BOUNDARIES for
// 4 bits, CB3 and BOUNDARIES_3 for 3 bits.
const std::string& turbo4_kernel_header();
const std::string& turbo3_kernel_header();

// The six kernel slots.
Result<const mlx::MetalKernel*> tq4_quant_kernel();
Result<const mlx::MetalKernel*> tq4_dequant_kernel();
Result<const mlx::MetalKernel*> tq4_quant_cb_buf_kernel();
Result<const mlx::MetalKernel*> tq4_dequant_cb_buf_kernel();
Result<const mlx::MetalKernel*> tq3_quant_kernel();
Result<const mlx::MetalKernel*> tq3_dequant_kernel();

}  // namespace tessel::kv_quant
