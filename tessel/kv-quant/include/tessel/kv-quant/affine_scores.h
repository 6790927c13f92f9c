#pragma once
// The first product of a decode step's attention, queries × keys, over an affine key tuple of
// 3-bit codes with the tessel_affine_key_scores kernel: eight key rows at a time, their codes
// widened once for every query row of their KV head. It equals the quantized product up to the
// order of its sums.

#include <cstdint>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"

namespace tessel::kv_quant {

// Whether the kernel takes keys of this layout: 3-bit codes, head_dim a multiple of 32 up to
// 256, groups a multiple of 32 that divide it.
bool affine_key_scores_fit(int32_t bits, int32_t head_dim, int32_t group_size);

// queries [B, Hkv, n_rep, 1, D] or [B, Hq, 1, D] (f32 or bf16; scaled, and rotated as the keys
// are) against the first P = positions rows of the key tuple: codes [B, Hkv, T, D * 3 / 32]
// U32, scales and biases [B, Hkv, T, D / group_size] (f32 or bf16), T = rows. scores[b, kv,
// rep, t] = Σ_g (scale_g · Σ_{d in g} q[d] · code[d] + bias_g · Σ_{d in g} q[d]).
// -> [B, Hkv, n_rep, 1, P] f32.
Result<mlx::Array> affine_key_scores(const mlx::Array& queries, const mlx::Array& codes, const mlx::Array& scales,
                                     const mlx::Array& biases, int32_t batch, int32_t n_kv_heads, int32_t n_repeats,
                                     int32_t positions, int32_t rows, int32_t head_dim, int32_t group_size,
                                     int32_t bits);

}  // namespace tessel::kv_quant
