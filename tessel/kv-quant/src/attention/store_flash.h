#pragma once
// Store flash: one decode position's attention straight over a codec store's token-major rows
// (batch 1, position t of KV head h in slot t · kv_heads + h): q8 keys and q8 values (a scale per
// q8_group values of the flattened rows: 128, or 64 with heads of 64) or turbo4 values (a scale
// per 32). Pass 1 takes a block of positions
// for every KV head at once, so it reads the stores' rows in the order they lie in memory, and
// leaves each block's maximum, sum and weighted values in the layout TurboFlash's merge pass
// reads; that pass then gives the output.

#include <cstdint>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"
#include "tessel/mlx/metal_kernel.h"

namespace tessel::kv_quant {

// Positions per pass-1 block: a long cache takes long blocks (fewer partials to write and merge),
// a short one short blocks (enough of them for the worker pool).
int32_t store_flash_block(int32_t t_active);

// queries [1, Hq, 1, D] (any float type, already scaled); codes and scales the stores' device
// arrays (U32 words, F32 scales) of at least t_active · kv_heads slots; v_bits 8 or 4; head_dim
// 64, 128 or 256. -> F32 [1, Hq, 1, D].
Result<mlx::Array> store_flash_sdpa(const mlx::Array& queries, const mlx::Array& k_codes, const mlx::Array& k_scales,
                                    const mlx::Array& v_codes, const mlx::Array& v_scales, int32_t n_q_heads,
                                    int32_t n_kv_heads, int32_t t_active, int32_t v_bits, int32_t head_dim,
                                    int32_t q8_group = 128);

Result<const mlx::MetalKernel*> store_flash_p1_kernel();

}  // namespace tessel::kv_quant
