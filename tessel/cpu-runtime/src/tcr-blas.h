#pragma once
// sgemm on the runtime's own pool. OpenBLAS runs single-threaded per call: its own threads
// spin for a long time after each call and would starve the pool's next kernel.

#include <cblas.h>

#include <cstdint>
#include <functional>

namespace tessel::tcr::detail {

// Makes OpenBLAS run each call on its caller's thread (once per process); callers that invoke
// cblas directly from pool tasks call it first.
void blas_single_thread();

// Row-major C = A * B (+ beta * C) with the usual transpose flags, tiled over rows or columns
// of C across the pool.
void sgemm(CBLAS_TRANSPOSE trans_a, CBLAS_TRANSPOSE trans_b, int64_t M, int64_t N, int64_t K, const float* A,
           int64_t lda, const float* B, int64_t ldb, float beta, float* C, int64_t ldc);

// Writes rows [n0, n0 + nn) and columns [k0, k0 + kk) of a weight W [N, K] as f32 into buf
// (nn rows, row stride ld).
using WeightTileFill = std::function<void(int64_t n0, int64_t nn, int64_t k0, int64_t kk, float* buf, int64_t ld)>;

// Row-major C (M x N, ldc) = A (M x K, f32, lda) * W^T for a weight not stored as f32 (16-bit
// floats, packed codes): each task turns a tile of W into f32 and hands it to sgemm at once, so
// the converted weight stays in the task's cache and the conversion runs in parallel. Tile
// depths are multiples of k_align (a quantization group).
void sgemm_weight_tiles(int64_t M, int64_t N, int64_t K, const float* A, int64_t lda, float* C, int64_t ldc,
                        int64_t k_align, const WeightTileFill& fill);

}  // namespace tessel::tcr::detail
