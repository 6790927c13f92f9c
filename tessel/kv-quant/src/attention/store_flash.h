#pragma once
// Store flash: one decode position's attention straight over a codec store's token-major rows
// (batch 1, position t of KV head h in slot t · kv_heads + h): q8 keys (a scale per q8_group values
// of the flattened rows: 128, or 64 with heads of 64) or turbo keys of 4 or 3 bits (a scale per
// 32), and q8 values, turbo values of 4, 3 or 2 bits (a scale per 32), planar values (a scale
// per pair, planar_value_rows.h) or rotor values (a word and a scale per group of three, a norm
// per row, summed in their rotors' frame: store_flash_rows.h). Pass 1 takes a block of positions for a few KV heads at once
// (every KV head on a long cache), so it reads the stores' rows in the order they lie in memory,
// and leaves each block's maximum, sum and weighted values in the layout TurboFlash's merge pass
// reads; the job that finishes a head group's last block merges that group, in the same launch.

#include <cstdint>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"
#include "tessel/mlx/metal_kernel.h"

namespace tessel::kv_quant {

// The head sizes the kernel reads: 64, 128 and 256.
bool store_flash_takes_head_dim(int64_t head_dim);

// Positions per pass-1 block: a long cache takes long blocks (fewer partials to write and merge),
// a short one short blocks (enough of them for the worker pool).
int32_t store_flash_block(int32_t t_active);

// queries [1, Hq, 1, D] (any float type; each converted to f32 and times `scale` as astype and
// multiply would); codes and scales the stores' device arrays (U32 words, F32 scales) of at least
// t_active · kv_heads slots; v_bits 8 (q8) or 4, 3, 2 (turbo, a scale per 32); head_dim 64, 128
// or 256. -> [1, Hq, 1, D] in the queries' type (f32 for a type other than f32, bf16 and f16).
Result<mlx::Array> store_flash_sdpa(const mlx::Array& queries, const mlx::Array& k_codes, const mlx::Array& k_scales,
                                    const mlx::Array& v_codes, const mlx::Array& v_scales, int32_t n_q_heads,
                                    int32_t n_kv_heads, int32_t t_active, int32_t v_bits, int32_t head_dim,
                                    float scale, int32_t q8_group = 128);

// The same over planar values (planar_bits 3 or 4): the value store's code words (U32, one per 8
// values), pair scales (F32, one per 2) and rotation words (U32, one per 16), token-major.
Result<mlx::Array> store_flash_planar_sdpa(const mlx::Array& queries, const mlx::Array& k_codes,
                                           const mlx::Array& k_scales, const mlx::Array& v_codes,
                                           const mlx::Array& v_scales, const mlx::Array& v_rotations,
                                           int32_t n_q_heads, int32_t n_kv_heads, int32_t t_active,
                                           int32_t planar_bits, int32_t head_dim, float scale,
                                           int32_t q8_group = 128);

// The same over turbo keys (k_bits 3 or 4: the key store's code words, a bit stream per row, and
// a scale per 32) and q8 or turbo values (v_bits as store_flash_sdpa takes them). A key's value
// is its group's scale times its codebook entry, the codec's own decode, and a query's score its
// dot with those values.
Result<mlx::Array> store_flash_turbo_keys_sdpa(const mlx::Array& queries, const mlx::Array& k_codes,
                                               const mlx::Array& k_scales, const mlx::Array& v_codes,
                                               const mlx::Array& v_scales, int32_t n_q_heads, int32_t n_kv_heads,
                                               int32_t t_active, int32_t k_bits, int32_t v_bits, int32_t head_dim,
                                               float scale);

// The same over rotor values (rotor_bits 3 or 4): the value store's ring, its code words and
// scales (one of each per group of three values, ceil(head_dim / 3) groups a slot) and norms (one
// a slot), and its rotor table (four floats a group). A value row is the rotor decoder's, up to
// the order of the sums: the rows are summed in the rotors' frame and turned back once.
Result<mlx::Array> store_flash_rotor_sdpa(const mlx::Array& queries, const mlx::Array& k_codes,
                                          const mlx::Array& k_scales, const mlx::Array& v_codes,
                                          const mlx::Array& v_scales, const mlx::Array& v_norms,
                                          const mlx::Array& v_rotors, int32_t n_q_heads, int32_t n_kv_heads,
                                          int32_t t_active, int32_t rotor_bits, int32_t head_dim, float scale,
                                          int32_t q8_group = 128);

Result<const mlx::MetalKernel*> store_flash_kernel();

// The kernel's CPU implementation: one launch, its work spread over the launch's pool as its
// thread count asks. Throws std::exception for a launch that does not fit the kernel.
void run_store_flash(const mlx::KernelLaunch& launch);

}  // namespace tessel::kv_quant
