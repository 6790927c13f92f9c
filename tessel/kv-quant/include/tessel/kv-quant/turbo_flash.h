#pragma once
// TurboFlash: one decode position's attention over the k8v4 flash buffers (q8 keys, turbo4
// values) without dequantizing them, as a split-K flash attention in two kernels:
// tessel_turbo_flash_p1 runs an online softmax over each block of 64 positions per query head,
// tessel_turbo_flash_p2 merges the blocks. The switches that admit a step (turbo_flash,
// turbo_flash_lock, turbo_flash_min) are the kernel switches' (tessel/core/kernel_switches.h).

#include <cstdint>
#include <string>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"
#include "tessel/mlx/metal_kernel.h"

namespace tessel::kv_quant {

inline constexpr int32_t kTurboFlashBlock = 64;

// queries [B, Hq, 1, D], already scaled; buffers flattened, rows of t_stride slots per
// (b, kv head) of which the first t_active are read; mask (optional) of B × Hq × t_active
// additive values, -1e9 or below skipping its position. -> F32 [B, Hq, 1, D].
Result<mlx::Array> turbo_flash_sdpa(const mlx::Array& queries, const mlx::Array& k_codes, const mlx::Array& k_scales,
                                    const mlx::Array& v_codes, const mlx::Array& v_scales, const mlx::Array* mask,
                                    int32_t batch, int32_t n_q_heads, int32_t n_kv_heads, int32_t t_active,
                                    int32_t t_stride, int32_t head_dim);

// Where the kernels find position t of (b, kv head) row r: slot r · row_stride + t · token_step
// (head-major buffers: row_stride t_stride, token_step 1; a codec store's token-major rows with
// batch 1: row_stride 1, token_step the KV heads), and what the values are: 4 for turbo4 (eight
// indices per word, a scale per 32), 8 for q8_0 (four signed codes per word, a scale per 128).
struct FlashLayout {
  int32_t row_stride = 0;
  int32_t token_step = 1;
  int32_t v_bits = 4;
};
// turbo_flash_sdpa over buffers of that layout (turbo_flash_sdpa: head-major turbo4 values).
Result<mlx::Array> turbo_flash_sdpa_layout(const mlx::Array& queries, const mlx::Array& k_codes,
                                           const mlx::Array& k_scales, const mlx::Array& v_codes,
                                           const mlx::Array& v_scales, const mlx::Array* mask, int32_t batch,
                                           int32_t n_q_heads, int32_t n_kv_heads, int32_t t_active, FlashLayout layout,
                                           int32_t head_dim);

// The merge pass alone: the per-block maxima and sums (partial_ms, two per block of each row) and
// weighted values (partial_out) of `rows` rows of n_blocks blocks -> F32 [rows * head_dim].
Result<mlx::Array> turbo_flash_merge(const mlx::Array& partial_out, const mlx::Array& partial_ms, int32_t n_blocks,
                                     int64_t rows, int32_t head_dim);

// The merge of one row on the CPU: its n_blocks weighted value rows (partial_out, head_dim each)
// and their maxima and sums (partial_ms) -> out[0..head_dim), as the merge pass gives it.
void turbo_flash_merge_row(const float* partial_out, const float* partial_ms, int64_t n_blocks, int64_t head_dim,
                           float* out);

Result<const mlx::MetalKernel*> turbo_flash_p1_kernel();
Result<const mlx::MetalKernel*> turbo_flash_p2_kernel();
// The header both passes share (block constants and the turbo4 codebook as bit patterns).
const std::string& turbo_flash_header();

}  // namespace tessel::kv_quant
