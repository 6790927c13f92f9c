#pragma once
// The micro-kernel and tiling the blocked convolution products share (tcr-conv-blocked.cpp, the
// direct sum; tcr-conv-winograd.cpp, minimal filtering): tiles of kRows output rows by kCols
// columns, weights packed in panels of kCols columns, tasks of kTaskRows rows by a few panels.
// Only in builds with 16 or 8 lanes and fused multiply-adds.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tcr-conv-blocked.h"
#include "tcr-sin-lanes.h"
#include "tcr-tensor.h"
#include "tcr-thread-pool.h"
#include "tcr-vec.h"

#if defined(__AVX512F__) || (defined(__AVX2__) && defined(__FMA__) && defined(__F16C__))
#define TCR_CONV_BLOCKED 1
#endif

#ifdef TCR_CONV_BLOCKED

namespace tessel::tcr::detail::conv_tile {

using namespace vec;

// The micro-kernel's tile: kRows output rows broadcast against kCols output columns held as
// kColVectors vectors. Each width fills its registers with accumulators and keeps a depth
// block's weight micro-panel in L1 and a task's gathered rows in L2.
#if defined(__AVX512F__)
// 28 accumulators of the 32 zmm registers; a 192 x 32 micro-panel is 24 KiB, the task's 112
// rows of a depth block 84 KiB.
constexpr int64_t kRows = 14;
constexpr int64_t kColVectors = 2;
constexpr int64_t kDepth = 192;
constexpr int64_t kTilesPerTask = 8;
#else
// 12 accumulators of the 16 ymm registers, three for the weight and one for the broadcast row
// value (four rows of three vectors keep the FMA units busier than six of two on Zen 3); a
// 192 x 24 micro-panel is 18 KiB, the task's 64 rows of a depth block 48 KiB. Tasks of 64 rows
// decode speech about 3% faster on 8 AVX2 EPYC cores than tasks of 96 (or 192): minimal filtering
// keeps a task's products and output rows in L2 beside its rows.
constexpr int64_t kRows = 4;
constexpr int64_t kColVectors = 3;
constexpr int64_t kDepth = 192;
constexpr int64_t kTilesPerTask = 16;
#endif
constexpr int64_t kCols = kColVectors * kLanes;
constexpr int64_t kTaskRows = kRows * kTilesPerTask;
// Column panels of a task at most, and tasks per thread wanted before a task takes fewer.
constexpr int64_t kMaxPanels = 8;
constexpr int64_t kTasksPerThread = 4;

// c (kRows x kCols, ldc) = a . b over kc, or c + a . b when `Accumulate`, each element's terms
// added in order of k. Row i of a starts lda floats after row i - 1; b holds kCols values per k.
template <bool Accumulate>
inline void kernel(int64_t kc, const float* a, int64_t lda, const float* b, float* c, int64_t ldc) {
  V acc[kRows][kColVectors];
#pragma GCC unroll 16
  for (int64_t i = 0; i < kRows; ++i) {
#pragma GCC unroll 4
    for (int64_t v = 0; v < kColVectors; ++v) acc[i][v] = Accumulate ? load(c + i * ldc + v * kLanes) : zero();
  }
#pragma GCC unroll 2
  for (int64_t k = 0; k < kc; ++k) {
    V w[kColVectors];
#pragma GCC unroll 4
    for (int64_t v = 0; v < kColVectors; ++v) w[v] = load(b + v * kLanes);
#pragma GCC unroll 16
    for (int64_t i = 0; i < kRows; ++i) {
      const V x = set1(a[i * lda]);
#pragma GCC unroll 4
      for (int64_t v = 0; v < kColVectors; ++v) acc[i][v] = fma(x, w[v], acc[i][v]);
    }
    a += 1;
    b += kCols;
  }
#pragma GCC unroll 16
  for (int64_t i = 0; i < kRows; ++i) {
#pragma GCC unroll 4
    for (int64_t v = 0; v < kColVectors; ++v) store(c + i * ldc + v * kLanes, acc[i][v]);
  }
}

// The rows of a tile as the micro-kernel reads them, `ld` floats apart: the input rows where
// they lie, or a copy.
struct TileRows {
  const float* a;
  int64_t ld;
};

// dst[ci x kCols + c] = rows[c][ci] for ci < Cin and the panel's kCols columns: a transpose in
// blocks of 16 channels, each block's writes within one small span of L1, so that a weight of
// hundreds of megabytes packed every call is read and written in order.
inline void transpose_panel(const float* const* rows, int64_t Cin, float* dst) {
  constexpr int64_t kBlock = 16;
  for (int64_t ci0 = 0; ci0 < Cin; ci0 += kBlock) {
    const int64_t n = std::min(kBlock, Cin - ci0);
    for (int64_t c = 0; c < kCols; ++c) {
      const float* row = rows[c] + ci0;
      float* d = dst + ci0 * kCols + c;
      for (int64_t i = 0; i < n; ++i) d[i * kCols] = row[i];
    }
  }
}

// Packs a weight whose (column, tap) row of Cin values is at src(column, tap), or nowhere
// (zeros) when src gives nullptr, into [panel][tap][Cin][kCols].
template <class Src>
inline Scratch pack_weight(int64_t cols, int64_t taps, int64_t Cin, const Src& src) {
  const int64_t panels = (cols + kCols - 1) / kCols;
  Scratch packed(panels * taps * Cin * kCols);
  parallel_for(panels * taps, 1, [&](int64_t u0, int64_t u1) {
    std::vector<float> zeros;
    for (int64_t u = u0; u < u1; ++u) {
      const int64_t p = u / taps, j = u % taps;
      const float* rows[kCols];
      for (int64_t c = 0; c < kCols; ++c) {
        const int64_t col = p * kCols + c;
        rows[c] = col < cols ? src(col, j) : nullptr;
        if (!rows[c]) {
          zeros.resize(static_cast<size_t>(Cin), 0.0f);
          rows[c] = zeros.data();
        }
      }
      transpose_panel(rows, Cin, packed.data() + u * Cin * kCols);
    }
  });
  return packed;
}

// C (nr x nc, ldc) = a . b over kc, or C + a . b when not `first`, for an edge tile (nr <= kRows,
// nc <= kCols) as for a whole one.
inline void run_tile(bool first, int64_t kc, TileRows a, const float* b, float* c, int64_t ldc, int64_t nr, int64_t nc) {
  if (nr == kRows && nc == kCols) {
    if (first) kernel<false>(kc, a.a, a.ld, b, c, ldc);
    else kernel<true>(kc, a.a, a.ld, b, c, ldc);
    return;
  }
  // An edge tile runs on a full tile of its own and copies out what C holds of it.
  alignas(64) float tile[kRows * kCols];
  if (first) {
    kernel<false>(kc, a.a, a.ld, b, tile, kCols);
  } else {
    for (int64_t i = 0; i < nr; ++i) std::memcpy(tile + i * kCols, c + i * ldc, size_t(nc) * sizeof(float));
    kernel<true>(kc, a.a, a.ld, b, tile, kCols);
  }
  for (int64_t i = 0; i < nr; ++i) std::memcpy(c + i * ldc, tile + i * kCols, size_t(nc) * sizeof(float));
}

// Runs the epilogue over columns [c0, c1) of output row t of a product `cols` wide, which the
// task has just finished.
inline void finish_row(const ConvEpilogue& e, float* y, int64_t cols, int64_t t, int64_t c0, int64_t c1) {
  float* row = y + t * cols;
  if (e.bias)
    for (int64_t c = c0; c < c1; ++c) row[c] += e.bias[c];
  if (e.residual) {
    const float* r = e.residual + t * cols;
    for (int64_t c = c0; c < c1; ++c) row[c] = r[c] + row[c];
  }
  if (e.snake_alpha)
    snake_row(row + c0, (e.snake_out ? e.snake_out + t * cols : row) + c0, e.snake_alpha + c0, e.snake_inv_beta + c0,
              c1 - c0);
}

// Tasks of a product of `row_blocks` blocks of rows and `panels` column panels: the panels a
// task takes, fewer when that is what gives every thread several tasks.
inline int64_t panels_per_task(int64_t row_blocks, int64_t panels) {
  const int64_t threads = current_thread_budget();
  int64_t per_task = std::min(kMaxPanels, panels);
  while (per_task > 1 && row_blocks * ((panels + per_task - 1) / per_task) < kTasksPerThread * threads) --per_task;
  return per_task;
}

}  // namespace tessel::tcr::detail::conv_tile

#endif
