#pragma once
// The iso kernels: tessel_iso3_quantize, tessel_iso3_dequantize and tessel_iso4_quantize, one
// thread per group of four values. The encoders write the IsoQuant code words and scales and,
// per group, the vector's norm; the decoder turns back with the conjugate of the fixed
// quaternion. A value on a decision boundary takes the lower index, as the CPU codec's nearest
// search does, so kernel rows decode like CPU rows up to float rounding.

#include <cstddef>
#include <cstdint>
#include <string>

#include "tessel/core/error.h"
#include "tessel/kv-quant/isoquant.h"
#include "tessel/mlx/array.h"
#include "tessel/mlx/metal_kernel.h"

namespace tessel::kv_quant {

struct IsoGpuCodes {
  mlx::Array codes;        // U32 [G]
  mlx::Array scales;       // F32 [G]
  mlx::Array quaternions;  // F32 [4G], the fixed quaternion per group (made on the host)
  mlx::Array norms;        // F32 [G], every group of a vector holding the vector's norm
};

// x of any shape and type whose element count is whole vectors of head_dim (a positive multiple
// of 4); G = element count / 4.
Result<IsoGpuCodes> iso_quantize_v3_gpu(const mlx::Array& x, size_t head_dim);
Result<IsoGpuCodes> iso_quantize_v4_gpu(const mlx::Array& x, size_t head_dim);
// G codes, scales and per-group norms -> 4G f32 values, vector-major.
Result<mlx::Array> iso_dequantize_v3_gpu(const mlx::Array& codes, const mlx::Array& scales, const mlx::Array& norms,
                                         size_t head_dim);
// An encode's outputs read back as a CPU block's arrays (one norm per vector).
Result<IsoEncoded> iso3_gpu_outputs_to_cpu(const mlx::Array& codes, const mlx::Array& scales, const mlx::Array& norms,
                                           size_t n_tokens, size_t n_groups);
Result<IsoEncoded> iso4_gpu_outputs_to_cpu(const mlx::Array& codes, const mlx::Array& scales, const mlx::Array& norms,
                                           size_t n_tokens, size_t n_groups);

Result<const mlx::MetalKernel*> iso3_quant_kernel();
Result<const mlx::MetalKernel*> iso3_dequant_kernel();
Result<const mlx::MetalKernel*> iso4_quant_kernel();
// The headers: the fixed quaternion, its conjugate's vector part, codebook, boundaries, cb_max
// and the packing constants, every float as its bit pattern.
const std::string& build_msl_header_iso3();
const std::string& kernel_header_iso4();

}  // namespace tessel::kv_quant
