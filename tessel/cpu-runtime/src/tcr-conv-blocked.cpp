#include "tcr-conv-blocked.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "tcr-sin-lanes.h"
#include "tcr-tensor.h"
#include "tcr-thread-pool.h"
#include "tcr-vec.h"

#if defined(__AVX512F__) || (defined(__AVX2__) && defined(__FMA__) && defined(__F16C__))
#define TCR_CONV_BLOCKED 1
#endif

namespace tessel::tcr::detail {

#ifdef TCR_CONV_BLOCKED

namespace {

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
// 192 x 24 micro-panel is 18 KiB, the task's 96 rows of a depth block 72 KiB.
constexpr int64_t kRows = 4;
constexpr int64_t kColVectors = 3;
constexpr int64_t kDepth = 192;
constexpr int64_t kTilesPerTask = 24;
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

// One product: output row t, tap j reads input row t + j x step - offset of x (rows of Cin,
// zero outside [0, L)); the weight is packed [panel][tap][Cin][kCols], zero past `cols`.
struct Product {
  const float* x = nullptr;
  int64_t L = 0, Cin = 0;
  int64_t rows = 0, taps = 0, step = 0, offset = 0;
  const float* packed = nullptr;
  int64_t cols = 0;
  float* y = nullptr;  // rows x cols, dense
  ConvEpilogue epilogue;
};

// Packs a weight whose (column, tap) row of Cin values is at src(column, tap), or nowhere
// (zeros) when src gives nullptr, into [panel][tap][Cin][kCols].
template <class Src>
Scratch pack_weight(int64_t cols, int64_t taps, int64_t Cin, const Src& src) {
  const int64_t panels = (cols + kCols - 1) / kCols;
  Scratch packed(panels * taps * Cin * kCols);
  parallel_for(panels * taps, 1, [&](int64_t u0, int64_t u1) {
    for (int64_t u = u0; u < u1; ++u) {
      const int64_t p = u / taps, j = u % taps;
      float* dst = packed.data() + u * Cin * kCols;
      for (int64_t c = 0; c < kCols; ++c) {
        const int64_t col = p * kCols + c;
        const float* row = col < cols ? src(col, j) : nullptr;
        if (!row) {
          for (int64_t ci = 0; ci < Cin; ++ci) dst[ci * kCols + c] = 0.0f;
        } else {
          for (int64_t ci = 0; ci < Cin; ++ci) dst[ci * kCols + c] = row[ci];
        }
      }
    }
  });
  return packed;
}

// The first input row tile row t0 reads at tap j, when all kRows rows of the tile exist and lie
// inside the input; else -1.
int64_t direct_row(const Product& p, int64_t t0, int64_t nr, int64_t j) {
  const int64_t l = t0 + j * p.step - p.offset;
  return nr == kRows && l >= 0 && l + kRows <= p.L ? l : -1;
}

// Copies the tile of rows [t0, t0 + nr) at tap j, channels [ci0, ci0 + kc), into d as kRows rows
// of kc (rows past nr and rows outside the input are zeros).
void gather_tile(const Product& p, int64_t t0, int64_t nr, int64_t j, int64_t ci0, int64_t kc, float* d) {
  for (int64_t r = 0; r < kRows; ++r) {
    const int64_t l = t0 + r + j * p.step - p.offset;
    if (r >= nr || l < 0 || l >= p.L) std::memset(d + r * kc, 0, size_t(kc) * sizeof(float));
    else std::memcpy(d + r * kc, p.x + l * p.Cin + ci0, size_t(kc) * sizeof(float));
  }
}

void run_tile(bool first, int64_t kc, TileRows a, const float* b, float* c, int64_t ldc, int64_t nr, int64_t nc) {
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

// Runs the epilogue over the finished block of rows [t0, t0 + n) and columns [c0, c1), which
// the task has just written.
void finish_block(const Product& p, int64_t t0, int64_t n, int64_t c0, int64_t c1) {
  const ConvEpilogue& e = p.epilogue;
  for (int64_t t = t0; t < t0 + n; ++t) {
    float* row = p.y + t * p.cols;
    if (e.bias)
      for (int64_t c = c0; c < c1; ++c) row[c] += e.bias[c];
    if (e.residual) {
      const float* r = e.residual + t * p.cols;
      for (int64_t c = c0; c < c1; ++c) row[c] = r[c] + row[c];
    }
    if (e.snake_alpha) snake_row(row + c0, row + c0, e.snake_alpha + c0, e.snake_inv_beta + c0, c1 - c0);
  }
}

void run(const Product& p) {
  if (p.rows <= 0 || p.cols <= 0) return;
  if (p.Cin == 0) {
    // No depth: no product writes the rows, which are the epilogue's alone.
    std::memset(p.y, 0, size_t(p.rows * p.cols) * sizeof(float));
    if (p.epilogue.any()) finish_block(p, 0, p.rows, 0, p.cols);
    return;
  }
  const int64_t panels = (p.cols + kCols - 1) / kCols;
  const int64_t row_blocks = (p.rows + kTaskRows - 1) / kTaskRows;
  const int64_t threads = current_thread_budget();
  int64_t per_task = std::min(kMaxPanels, panels);
  while (per_task > 1 && row_blocks * ((panels + per_task - 1) / per_task) < kTasksPerThread * threads) --per_task;
  const int64_t col_blocks = (panels + per_task - 1) / per_task;
  const int64_t depth = p.taps * p.Cin;
  // Rows a multiple of 4 KiB apart would all fall in the same L1 sets: such inputs are copied.
  const bool in_place = p.Cin % 1024 != 0;
  parallel_for_independent(row_blocks * col_blocks, 1, [&](int64_t u0, int64_t u1) {
    Scratch gathered(kTaskRows * kDepth);
    for (int64_t u = u0; u < u1; ++u) {
      const int64_t cb = u / row_blocks, rb = u % row_blocks;
      const int64_t t0 = rb * kTaskRows, n = std::min(kTaskRows, p.rows - t0);
      const int64_t p0 = cb * per_task, p1 = std::min(panels, p0 + per_task);
      for (int64_t j = 0; j < p.taps; ++j)
        for (int64_t ci0 = 0; ci0 < p.Cin; ci0 += kDepth) {
          const int64_t kc = std::min(kDepth, p.Cin - ci0);
          const bool first = j == 0 && ci0 == 0;
          // Tiles at the input's ends read zeros for the rows outside it: those are copied, the
          // others read the input rows where they lie.
          TileRows tiles[kTilesPerTask];
          for (int64_t i = 0; i < n; i += kRows) {
            const int64_t nr = std::min(kRows, n - i), l = in_place ? direct_row(p, t0 + i, nr, j) : -1;
            float* g = gathered.data() + i * kc;
            if (l >= 0) {
              tiles[i / kRows] = {p.x + l * p.Cin + ci0, p.Cin};
            } else {
              gather_tile(p, t0 + i, nr, j, ci0, kc, g);
              tiles[i / kRows] = {g, kc};
            }
          }
          for (int64_t panel = p0; panel < p1; ++panel) {
            const float* b = p.packed + (panel * depth + j * p.Cin + ci0) * kCols;
            const int64_t nc = std::min(kCols, p.cols - panel * kCols);
            for (int64_t i = 0; i < n; i += kRows)
              run_tile(first, kc, tiles[i / kRows], b, p.y + (t0 + i) * p.cols + panel * kCols, p.cols,
                       std::min(kRows, n - i), nc);
          }
        }
      if (p.epilogue.any()) finish_block(p, t0, n, p0 * kCols, std::min(p.cols, p1 * kCols));
    }
  });
}

}  // namespace

bool conv_blocked_built() { return true; }

int64_t conv_blocked_tile_columns() { return kCols; }

void conv1d_blocked(const float* x, int64_t N, int64_t L, int64_t Cin, const float* w, int64_t Cout, int64_t K,
                    int64_t left, int64_t dilation, int64_t rows, float* y, ConvEpilogue epilogue) {
  const Scratch packed = pack_weight(Cout, K, Cin, [&](int64_t co, int64_t j) { return w + (co * K + j) * Cin; });
  for (int64_t n = 0; n < N; ++n) {
    ConvEpilogue e = epilogue;
    if (e.residual) e.residual += n * rows * Cout;
    run({x + n * L * Cin, L, Cin, rows, K, dilation, left, packed.data(), Cout, y + n * rows * Cout, e});
  }
}

void conv_transpose1d_blocked(const float* x, int64_t N, int64_t L, int64_t Cin, const float* w, int64_t Cout,
                              int64_t K, int64_t stride, int64_t rows, float* y, const float* bias) {
  // Output frame q x stride + r is row q, column r x Cout + co of a product over stride x Cout
  // columns: tap j of row q reads input q - (taps - 1) + j through kernel position
  // r + (taps - 1 - j) x stride.
  const int64_t taps = K / stride, cols = stride * Cout;
  const Scratch packed = pack_weight(cols, taps, Cin, [&](int64_t col, int64_t j) {
    const int64_t r = col / Cout, co = col % Cout;
    return w + (co * K + r + (taps - 1 - j) * stride) * Cin;
  });
  std::vector<float> phase_bias;
  if (bias) {
    phase_bias.resize(static_cast<size_t>(cols));
    for (int64_t c = 0; c < cols; ++c) phase_bias[size_t(c)] = bias[c % Cout];
  }
  for (int64_t n = 0; n < N; ++n)
    run({x + n * L * Cin, L, Cin, rows, taps, 1, taps - 1, packed.data(), cols, y + n * rows * cols,
         {bias ? phase_bias.data() : nullptr, nullptr, nullptr, nullptr}});
}

#else

bool conv_blocked_built() { return false; }

int64_t conv_blocked_tile_columns() { return 0; }

void conv1d_blocked(const float*, int64_t, int64_t, int64_t, const float*, int64_t, int64_t, int64_t, int64_t,
                    int64_t, float*, ConvEpilogue) {}

void conv_transpose1d_blocked(const float*, int64_t, int64_t, int64_t, const float*, int64_t, int64_t, int64_t,
                              int64_t, float*, const float*) {}

#endif

}  // namespace tessel::tcr::detail
