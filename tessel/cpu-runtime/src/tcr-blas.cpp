/*
 * Splits matrix products into tiles that run as tasks on the runtime's pool, each tile computed by
 * single-threaded OpenBLAS calls. Both products cap OpenBLAS at one thread before their tasks
 * start, then cut the output C into disjoint blocks, so tasks write without locks. One product
 * takes both operands as f32; the other has a callback fill a per-task buffer with a piece of the
 * weight just before multiplying by it.
 */
#include "tcr-blas.h"

#include <algorithm>
#include <mutex>

#include "tcr-tensor.h"
#include "tcr-thread-pool.h"

namespace tessel::tcr::detail {

void blas_single_thread() {
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

void sgemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int64_t M, int64_t N, int64_t K, const float* A, int64_t lda,
           const float* B, int64_t ldb, float beta, float* C, int64_t ldc) {
  blas_single_thread();
  if (M <= 0 || N <= 0) return;
  lda = std::max<int64_t>(1, lda);
  ldb = std::max<int64_t>(1, ldb);
  ldc = std::max<int64_t>(1, ldc);
  int threads = current_thread_budget();
  constexpr int64_t kMinTile = 64;
  if (M >= N) {
    // Tiles hold at least 64 rows unless M itself is smaller, and never outnumber the threads: M =
    // 200 on 8 threads gives 3 tiles of 67, 67 and 66 rows.
    int64_t tiles = std::clamp<int64_t>(M / kMinTile, 1, threads);
    int64_t rows = (M + tiles - 1) / tiles;
    parallel_for(tiles, 1, [&](int64_t t0, int64_t t1) {
      for (int64_t t = t0; t < t1; ++t) {
        int64_t m0 = t * rows, m = std::min(rows, M - m0);
        if (m <= 0) continue;
        // Row m0 of the product's left operand starts m0 rows down in a plain A, but m0 columns
        // along in a transposed one.
        const float* a = ta == CblasNoTrans ? A + m0 * lda : A + m0;
        cblas_sgemm(CblasRowMajor, ta, tb, int(m), int(N), int(K), 1.0f, a, int(lda), B, int(ldb), beta,
                    C + m0 * ldc, int(ldc));
      }
    });
  } else {
    int64_t tiles = std::clamp<int64_t>(N / kMinTile, 1, threads);
    int64_t cols = (N + tiles - 1) / tiles;
    parallel_for(tiles, 1, [&](int64_t t0, int64_t t1) {
      for (int64_t t = t0; t < t1; ++t) {
        int64_t n0 = t * cols, n = std::min(cols, N - n0);
        if (n <= 0) continue;
        const float* b = tb == CblasNoTrans ? B + n0 : B + n0 * ldb;
        cblas_sgemm(CblasRowMajor, ta, tb, int(M), int(n), int(K), 1.0f, A, int(lda), b, int(ldb), beta, C + n0,
                    int(ldc));
      }
    });
  }
}

void sgemm_weight_tiles(int64_t M, int64_t N, int64_t K, const float* A, int64_t lda, float* C, int64_t ldc,
                        int64_t k_align, const WeightTileFill& fill) {
  if (M <= 0 || N <= 0) return;
  const int64_t threads = current_thread_budget();
  // Tiles of output columns: 128 to 256 wide, where sgemm runs near its peak. When that leaves
  // fewer than two tasks per thread (too few to even out), the rows of A are split too; each
  // part converts its own copy of the weight tile, a small cost next to the products.
  const int64_t tile_n = std::clamp<int64_t>(N / threads / 16 * 16, 128, 256);
  const int64_t tiles_n = (N + tile_n - 1) / tile_n;
  const int64_t row_parts =
      std::clamp<int64_t>((2 * threads + tiles_n - 1) / tiles_n, 1, std::max<int64_t>(1, M / 64));
  const int64_t rows = (M + row_parts - 1) / row_parts;
  // Rounds 1024 down to whole groups, so k_align = 48 gives 1008; a group wider than 1024 becomes
  // the depth itself.
  const int64_t tile_k = std::max<int64_t>(k_align, 1024 / k_align * k_align);
  blas_single_thread();
  parallel_for(tiles_n * row_parts, 1, [&](int64_t t0, int64_t t1) {
    Scratch buf(tile_n * std::min(tile_k, K));
    for (int64_t t = t0; t < t1; ++t) {
      // With row_parts = 2, task 5 takes column tile 2 and row part 1.
      const int64_t n0 = t / row_parts * tile_n, nn = std::min(tile_n, N - n0);
      const int64_t m0 = t % row_parts * rows, mm = std::min(rows, M - m0);
      if (mm <= 0) continue;
      for (int64_t k0 = 0; k0 < K; k0 += tile_k) {
        const int64_t kk = std::min(tile_k, K - k0);
        fill(n0, nn, k0, kk, buf.data(), kk);
        // The first depth overwrites C and later ones add to it, so the depths of one block must
        // run in order within one task.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(mm), int(nn), int(kk), 1.0f, A + m0 * lda + k0,
                    int(lda), buf.data(), int(kk), k0 == 0 ? 0.0f : 1.0f, C + m0 * ldc + n0, int(ldc));
      }
    }
  });
}

}  // namespace tessel::tcr::detail
