#pragma once
// The planar kernels: encode and decode at 4 bits (tessel_pq4_*) and 3 bits (tessel_pq3_*),
// one thread per pair. They read and write the packed layout of PlanarBlocks as 1-D arrays of
// 32-bit words (codes: four words per group of 32 values; rot32: two words per group) and f32
// scales (one per pair), so kernel-encoded rows and CPU-encoded blocks are interchangeable.
// Their arithmetic is the CPU codec's, except that the rotation search starts from an error of
// 1.0e38 instead of infinity (a pair no rotation brings below it keeps rotation 0, scale 0 and
// indices 0).

#include <array>
#include <cstdint>
#include <string>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"
#include "tessel/mlx/metal_kernel.h"

namespace tessel::kv_quant {

struct PlanarGpuCodes {
  mlx::Array codes;      // U32 [n / 8]
  mlx::Array scales;     // F32 [n / 2]
  mlx::Array rotations;  // U32 [n / 16]
};

// x of any shape and float type (its element count a multiple of 32), flattened row-major.
Result<PlanarGpuCodes> planar_quantize_v4_gpu(const mlx::Array& x);
Result<PlanarGpuCodes> planar_quantize_v3_gpu(const mlx::Array& x);
// -> an F32 array of `shape`, whose product must be twice the scales' count.
Result<mlx::Array> planar_dequantize_v4_gpu(const mlx::Array& codes, const mlx::Array& scales,
                                            const mlx::Array& rotations, const std::array<int32_t, 4>& shape);
Result<mlx::Array> planar_dequantize_v3_gpu(const mlx::Array& codes, const mlx::Array& scales,
                                            const mlx::Array& rotations, const std::array<int32_t, 4>& shape);

// The kernels' headers (built once): the rotation table, the codebook, its boundaries, cb_max
// and the pairs per group, every float as its bit pattern.
const std::string& planar_kernel_header();
const std::string& planar_kernel_header_v3();

// The four kernel slots.
Result<const mlx::MetalKernel*> pq4_quant_kernel();
Result<const mlx::MetalKernel*> pq4_dequant_kernel();
Result<const mlx::MetalKernel*> pq3_quant_kernel();
Result<const mlx::MetalKernel*> pq3_dequant_kernel();

}  // namespace tessel::kv_quant
