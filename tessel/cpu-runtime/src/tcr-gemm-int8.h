#pragma once
// Products of many rows (prefill) with an affine 4-bit weight in integers. Each row of A is
// quantized per block of 32 columns to int8 (scale d = max |a| / 127, codes rounded to nearest),
// the codes meet the weight's 4-bit codes in exact int32 sums per block, and the sums are scaled
// in f32:
//
//   C[m][n] = sum over groups g of   s[n][g] * (sum over blocks b of g of d[m][b] * isum[m][n][b])
//                                  + bias[n][g] * (sum over blocks b of g of d[m][b] * csum[m][b])
//
// where csum is the exact sum of a block's own codes: the biases meet the same quantized row as
// the scales, so C is the dequantized weight times the dequantized row, rounded in f32.
// Every element's f32 steps are fused multiply-adds in that order, whatever the tiling, the
// thread count or the vector width, so a result depends only on its inputs. The integer sums
// take VNNI's u8 x s8 dot products where the build has them, else 16-bit pair products
// (vpmaddubsw; a block's pairs stay below 2^15 with codes of at most 15 and |a| <= 127), else
// plain integer loops.
//
// It is not bit-equal to the float product: whether prefill takes it is the kernel switch
// TESSEL_INT8_PREFILL, read once.

#include <cstdint>

#include "tcr-quant.h"

namespace tessel::tcr::detail {

// Columns of A that share one int8 scale.
constexpr int64_t kInt8Block = 32;

// Whether the integer product reads m: affine 4-bit in groups of whole blocks.
bool gemm_int8_reads(const QMatrix& m);

// Row-major C (M x N, ldc) = A (M x K, lda) * m^T for m [N, K], on the pool; A and C each of
// type f32, bf16 or f16 (C rounded once, as `convert` rounds). m must be one gemm_int8_reads takes.
void gemm_int8(int64_t M, DT a_type, const void* A, int64_t lda, const QMatrix& m, DT c_type, void* C, int64_t ldc);

// The kernel switch: TESSEL_INT8_PREFILL read on first use (on without a value; "0", "off",
// "no" or "false" turn it off, giving back the float product), unless set_int8_prefill_enabled
// has set it; that returns the setting before.
bool int8_prefill_enabled();
bool set_int8_prefill_enabled(bool enabled);

}  // namespace tessel::tcr::detail
