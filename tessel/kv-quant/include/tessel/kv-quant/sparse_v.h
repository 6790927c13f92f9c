#pragma once
// The second product of a decode step's attention, probabilities × values, over an affine
// value tuple with the tessel_sparse_v_weighted_sum kernel: positions whose probability is
// below 1e-6 are skipped without reading their codes, scales or biases, which at long contexts
// is most of the value cache. Otherwise it equals the quantized product. The same product over
// a turbo4 value store's rows skips only the positions weighed 0.

#include <cstdint>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"
#include "tessel/mlx/metal_kernel.h"

namespace tessel::kv_quant {

// The skip threshold (bit pattern 0x358637BD).
inline constexpr float kSparseVEps = 1e-6f;

// probs [B, Hkv, n_rep, 1, P] or [B, Hq, 1, P] (P = positions); codes [B, Hkv, T, head_dim * bits
// / 32] U32 (3-, 4- or 8-bit codes, packed as a bit stream); scales, biases [B, Hkv, T, head_dim /
// group_size], T = rows (positions where not given): only the first P rows of the tuples take
// part. -> [B, Hkv, n_rep, 1, head_dim] in out_dtype.
Result<mlx::Array> sparse_v_weighted_sum(const mlx::Array& probs, const mlx::Array& codes, const mlx::Array& scales,
                                         const mlx::Array& biases, int32_t batch, int32_t n_kv_heads,
                                         int32_t n_repeats, int32_t positions, int32_t head_dim, int32_t group_size,
                                         int32_t bits, mlx::Dtype out_dtype, mlx::Device device, int32_t rows = -1);

// probs [B, Hkv, n_rep, 1, P] (P = positions) against the first P token rows of a turbo4 value
// store's device arrays (token after token, each with the B · Hkv rows of head_dim / 8 words and
// head_dim / 32 scales), values codebook[code] · scale: Σ_t p[t] · value[t], positions weighed 0
// skipped. -> [B, Hkv, n_rep, 1, head_dim] in out_dtype.
Result<mlx::Array> turbo4_weighted_sum(const mlx::Array& probs, const mlx::Array& words, const mlx::Array& scales,
                                       const mlx::Array& codebook, int32_t batch, int32_t n_kv_heads,
                                       int32_t n_repeats, int32_t positions, int32_t head_dim,
                                       mlx::Dtype out_dtype);

// The kernel, built on first use and kept (with its failure) for the process.
Result<const mlx::MetalKernel*> sparse_v_kernel();

}  // namespace tessel::kv_quant
