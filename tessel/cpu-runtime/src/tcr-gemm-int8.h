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
#include <optional>

#include "tcr-quant.h"

namespace tessel::tcr::detail {

// Columns of A that share one int8 scale.
constexpr int64_t kInt8Block = 32;

// Whether the integer product reads m: affine 4-bit in groups of whole blocks.
bool gemm_int8_reads(const QMatrix& m);

// Row-major C (M x N, ldc) = A (M x K, lda) * m^T for m [N, K], on the pool; A and C each of
// type f32, bf16 or f16 (C rounded once, as `convert` rounds). m must be one gemm_int8_reads takes.
void gemm_int8(int64_t M, DT a_type, const void* A, int64_t lda, const QMatrix& m, DT c_type, void* C, int64_t ldc);

// Whether prefill's product with m is the integer one: m one that gemm_int8_reads takes, and the
// int8_prefill kernel switch on (its default; TESSEL_INT8_PREFILL "0", "off", "no" or "false"
// turns it off, giving back the float product) or as set_int8_prefill_enabled has set it. On
// published weights (./x quality) its 8-bit rows cost 0.25-0.45% perplexity over the float
// product in groups of 64 and 0.5-0.9% in groups of 32 on SmolLM2-135M and -360M-Instruct, 0.03%
// in groups of 32 on SmolLM2-1.7B-Instruct; the decode products of groups of 32 take 8-bit rows
// too. The float product of groups of 32 reached 0.8 of the multiply-add peak and still left
// prefill at 1.14x llama.cpp's Q4_0 on one thread.
// set_int8_prefill_enabled returns whether the switch was on before (its default: on).
bool int8_prefill_takes(const QMatrix& m);
bool set_int8_prefill_enabled(bool enabled);
// The switch's choice (nothing: its default), and setting one back, the default included.
std::optional<bool> int8_prefill_choice();
void set_int8_prefill_choice(std::optional<bool> choice);

}  // namespace tessel::tcr::detail
