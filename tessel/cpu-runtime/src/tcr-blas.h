#pragma once
// sgemm on the runtime's own pool. OpenBLAS runs single-threaded per call: its own threads
// spin for a long time after each call and would starve the pool's next kernel.

#include <cblas.h>

#include <cstdint>

namespace tessel::tcr::detail {

// Makes OpenBLAS run each call on its caller's thread (once per process); callers that invoke
// cblas directly from pool tasks call it first.
void blas_single_thread();

// Row-major C = A * B (+ beta * C) with the usual transpose flags, tiled over rows or columns
// of C across the pool.
void sgemm(CBLAS_TRANSPOSE trans_a, CBLAS_TRANSPOSE trans_b, int64_t M, int64_t N, int64_t K, const float* A,
           int64_t lda, const float* B, int64_t ldb, float beta, float* C, int64_t ldc);

}  // namespace tessel::tcr::detail
