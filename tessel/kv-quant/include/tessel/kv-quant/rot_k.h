#pragma once
// Hadamard-rotated keys: the orthonormal Walsh-Hadamard rotation of the rot_k cache types in its
// two forms, a dense matrix applied by a matrix product (the reference and fall-back) and the
// fast-transform kernels (tessel_rot_k_fwht_rotate_d{D} and the fused rotate-and-quantize
// tessel_rot_k_fwht_q8_d{D}). Keys stored as K·H and queries turned by the same H keep every
// query-key product while outlying channels spread over the row before quantization.

#include <cstdint>
#include <optional>
#include <string>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"
#include "tessel/mlx/metal_kernel.h"

namespace tessel::kv_quant {

// H_n / sqrt(n) in Sylvester order, F32 [n, n]; refused unless n is a power of two.
Result<mlx::Array> hadamard_rotation(int32_t n);
// x with its last axis multiplied by the rotation (x · R), in x's element type and shape.
Result<mlx::Array> rotate_last_axis(const mlx::Array& x, const mlx::Array& rotation, mlx::Device device);

// The kernel form of the rotation for D = 32 ... 512 (a power of two), any float type in and
// the same type and shape out.
Result<mlx::Array> rot_k_fwht_rotate_gpu(const mlx::Array& x, mlx::Device device);

// Rotated keys quantized to the runtime's affine layout at 8 bits in groups of 64: codes U32
// [..., D/4], scales and biases F32 [..., D/64] (the keys' shape otherwise).
struct RotatedQ8 {
  mlx::Array codes;
  mlx::Array scales;
  mlx::Array biases;
};
// The fused kernel for D = 64, 128, 256, 512; other dimensions are refused with the messages
// the key write puts in its fall-back warning.
Result<RotatedQ8> rot_k_fwht_quantize_gpu(const mlx::Array& keys);

// The kernel slots, indexed by log2 D; each is built on first use and keeps its failure.
Result<const mlx::MetalKernel*> rotate_kernel_for_d(int32_t d);
Result<const mlx::MetalKernel*> quant_kernel_for_d(int32_t d);
// The header text the nine kernels share.
const std::string& build_msl_header();

// Whether the kernel form covers this head dimension (a power of two from 32 to 512).
bool fwht_supports(int32_t d);

}  // namespace tessel::kv_quant
