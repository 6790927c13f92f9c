#pragma once
// Products of many bf16 rows (prefill) with a bf16 weight in the processor's bf16 dot products.
// Each instruction adds to an f32 lane the products of a pair of adjacent depths: every product
// is exact (two bf16 values multiply exactly in f32), but the sums run pair by pair rather than
// one depth at a time, and subnormal inputs and sums are flushed to zero, so the result is not
// bit-equal to the float product. A result's sum runs over the pairs in order whatever the
// tiling or the thread count, so it depends only on its inputs.
//
// Only builds for processors with AVX-512 BF16 have it; whether prefill takes it is the kernel
// switch TESSEL_BF16_PREFILL, read once.

#include <cstdint>

#include "tcr-dtype.h"

namespace tessel::tcr::detail {

// Whether this build has the bf16 dot products.
bool gemm_bf16_built();

// Row-major C (M x N, ldc) = A (M x K, lda) * W^T for W [N, K] with rows ldw elements apart, A
// and W bf16, on the pool; C of type f32, bf16 or f16 (rounded once, as `convert` rounds). Only
// where gemm_bf16_built().
void gemm_bf16(int64_t M, int64_t N, int64_t K, const uint16_t* A, int64_t lda, const uint16_t* W, int64_t ldw,
               DT c_type, void* C, int64_t ldc);

// The bf16_prefill kernel switch (TESSEL_BF16_PREFILL: "0", "off", "no" or "false" turn the dot
// products off; anything else, or nothing, leaves them on), unless
// set_bf16_prefill_enabled has set it; that returns the setting before. Always off where the
// build lacks them.
bool bf16_prefill_enabled();
bool set_bf16_prefill_enabled(bool enabled);

}  // namespace tessel::tcr::detail
