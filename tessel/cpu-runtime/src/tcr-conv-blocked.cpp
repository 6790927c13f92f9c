#include "tcr-conv-blocked.h"

#include <algorithm>
#include <cmath>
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

// Runs the epilogue over columns [c0, c1) of output row t of a product `cols` wide, which the
// task has just finished.
void finish_row(const ConvEpilogue& e, float* y, int64_t cols, int64_t t, int64_t c0, int64_t c1) {
  float* row = y + t * cols;
  if (e.bias)
    for (int64_t c = c0; c < c1; ++c) row[c] += e.bias[c];
  if (e.residual) {
    const float* r = e.residual + t * cols;
    for (int64_t c = c0; c < c1; ++c) row[c] = r[c] + row[c];
  }
  if (e.snake_alpha) snake_row(row + c0, row + c0, e.snake_alpha + c0, e.snake_inv_beta + c0, c1 - c0);
}

void finish_block(const Product& p, int64_t t0, int64_t n, int64_t c0, int64_t c1) {
  for (int64_t t = t0; t < t0 + n; ++t) finish_row(p.epilogue, p.y, p.cols, t, c0, c1);
}

// Tasks of a product of `row_blocks` blocks of rows and `panels` column panels: the panels a
// task takes, fewer when that is what gives every thread several tasks.
int64_t panels_per_task(int64_t row_blocks, int64_t panels) {
  const int64_t threads = current_thread_budget();
  int64_t per_task = std::min(kMaxPanels, panels);
  while (per_task > 1 && row_blocks * ((panels + per_task - 1) / per_task) < kTasksPerThread * threads) --per_task;
  return per_task;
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
  const int64_t per_task = panels_per_task(row_blocks, panels);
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

// Winograd's minimal filtering F(2, 7) over the points 0, +-1, +-2, +-1/2 and infinity: two
// outputs of a 7-tap correlation from eight products of transformed data rows and transformed
// taps. Each data row is scaled so that its coefficients are small exact floats; the taps' rows
// take the inverse scale, rounded once. Its rounding error stays within about twice the direct
// sum's.
constexpr int64_t kPoints = 8;
constexpr int64_t kWinogradTaps = 7;
constexpr float kDataTransform[kPoints][kPoints] = {
    {1, 0, -5.25f, 0, 5.25f, 0, -1, 0},  {0, -1, -1, 4.25f, 4.25f, -1, -1, 0},
    {0, 1, -1, -4.25f, 4.25f, 1, -1, 0}, {0, 1, 0.5f, -5, -2.5f, 4, 2, 0},
    {0, -1, 0.5f, 5, -2.5f, -4, 2, 0},   {0, 4, 8, -5, -10, 1, 2, 0},
    {0, -4, 8, 5, -10, -1, 2, 0},        {0, -1, 0, 5.25f, 0, -5.25f, 0, 1}};
constexpr double kTapTransform[kPoints][kWinogradTaps] = {
    {1, 0, 0, 0, 0, 0, 0},
    {2.0 / 9, 2.0 / 9, 2.0 / 9, 2.0 / 9, 2.0 / 9, 2.0 / 9, 2.0 / 9},
    {2.0 / 9, -2.0 / 9, 2.0 / 9, -2.0 / 9, 2.0 / 9, -2.0 / 9, 2.0 / 9},
    {1.0 / 180, 1.0 / 90, 1.0 / 45, 2.0 / 45, 4.0 / 45, 8.0 / 45, 16.0 / 45},
    {1.0 / 180, -1.0 / 90, 1.0 / 45, -2.0 / 45, 4.0 / 45, -8.0 / 45, 16.0 / 45},
    {16.0 / 45, 8.0 / 45, 4.0 / 45, 2.0 / 45, 1.0 / 45, 1.0 / 90, 1.0 / 180},
    {16.0 / 45, -8.0 / 45, 4.0 / 45, -2.0 / 45, 1.0 / 45, -1.0 / 90, 1.0 / 180},
    {0, 0, 0, 0, 0, 0, 1}};
constexpr float kOutputTransform[2][kPoints] = {{1, 1, 1, 1, 1, 1, 1, 0}, {0, 1, -1, 2, -2, 0.5f, -0.5f, 1}};

// A 7-tap product by points: tile i gives output rows first_row(i) and first_row(i) + dilation
// from the eight input rows first_row(i) - left + m x dilation; the weight is packed
// [panel][point][Cin][kCols], zero past `cols`.
struct Winograd7 {
  const float* x = nullptr;
  int64_t L = 0, Cin = 0;
  int64_t rows = 0, dilation = 0, left = 0;
  const float* packed = nullptr;
  int64_t cols = 0;
  float* y = nullptr;  // rows x cols, dense
  ConvEpilogue epilogue;
};

// Blocks of 2 x dilation output rows hold `dilation` tiles, one per phase, so the tiles (and
// with them every output's arithmetic) never depend on how the rows are split into tasks.
int64_t first_row(int64_t tile, int64_t dilation) { return tile / dilation * 2 * dilation + tile % dilation; }

// Zeros that stand for the input rows outside the input: a term times zero adds nothing to a
// chain that starts at +0, so every tile runs the same unrolled code.
alignas(64) const float kZeroRow[kDepth] = {};

// Point `Point` over channels [0, kc) of a tile whose input rows start at src[m]: one chain of
// fused multiply-adds from +0 over the rows in order.
template <int64_t Point>
void transform_row(const float* const* src, float* out, int64_t kc) {
  constexpr const float* coefficients = kDataTransform[Point];
  int64_t ci = 0;
  for (; ci + kLanes <= kc; ci += kLanes) {
    V acc = zero();
#pragma GCC unroll 8
    for (int64_t m = 0; m < kPoints; ++m)
      if (coefficients[m] != 0.0f) acc = fma(set1(coefficients[m]), load(src[m] + ci), acc);
    store(out + ci, acc);
  }
  if (ci < kc) {
    V acc = zero();
#pragma GCC unroll 8
    for (int64_t m = 0; m < kPoints; ++m)
      if (coefficients[m] != 0.0f) acc = fma(set1(coefficients[m]), load_n(src[m] + ci, kc - ci), acc);
    store_n(out + ci, acc, kc - ci);
  }
}

using TransformRow = void (*)(const float* const*, float*, int64_t);
constexpr TransformRow kTransformRow[kPoints] = {transform_row<0>, transform_row<1>, transform_row<2>,
                                                 transform_row<3>, transform_row<4>, transform_row<5>,
                                                 transform_row<6>, transform_row<7>};

// Point `point` of tiles [tile0, tile0 + n), channels [ci0, ci0 + kc), into d as rows of kc, then
// zero rows up to a whole row tile.
void transform_rows(const Winograd7& p, int64_t tile0, int64_t n, int64_t point, int64_t ci0, int64_t kc, float* d) {
  const TransformRow transform = kTransformRow[point];
  for (int64_t r = 0; r < n; ++r) {
    const int64_t base = first_row(tile0 + r, p.dilation) - p.left;
    const float* src[kPoints];
    for (int64_t m = 0; m < kPoints; ++m) {
      const int64_t l = base + m * p.dilation;
      src[m] = l >= 0 && l < p.L ? p.x + l * p.Cin + ci0 : kZeroRow;
    }
    transform(src, d + r * kc, kc);
  }
  const int64_t whole = (n + kRows - 1) / kRows * kRows;
  if (whole > n) std::memset(d + n * kc, 0, size_t((whole - n) * kc) * sizeof(float));
}

// row[c] += a x m[c] over n columns.
void add_scaled(float* row, float a, const float* m, int64_t n) {
  const V av = set1(a);
  int64_t c = 0;
  for (; c + kLanes <= n; c += kLanes) store(row + c, fma(av, load(m + c), load(row + c)));
  if (c < n) store_n(row + c, fma(av, load_n(m + c, n - c), load_n(row + c, n - c)), n - c);
}

void run(const Winograd7& p) {
  if (p.rows <= 0 || p.cols <= 0) return;
  const int64_t tiles = (p.rows + 2 * p.dilation - 1) / (2 * p.dilation) * p.dilation;
  const int64_t panels = (p.cols + kCols - 1) / kCols;
  const int64_t row_blocks = (tiles + kTaskRows - 1) / kTaskRows;
  const int64_t per_task = panels_per_task(row_blocks, panels);
  const int64_t col_blocks = (panels + per_task - 1) / per_task;
  const int64_t depth = kPoints * p.Cin;
  parallel_for_independent(row_blocks * col_blocks, 1, [&](int64_t u0, int64_t u1) {
    Scratch transformed(kTaskRows * kDepth);
    Scratch products(kTaskRows * kMaxPanels * kCols);
    for (int64_t u = u0; u < u1; ++u) {
      const int64_t cb = u / row_blocks, rb = u % row_blocks;
      const int64_t tile0 = rb * kTaskRows, n = std::min(kTaskRows, tiles - tile0);
      const int64_t p0 = cb * per_task, p1 = std::min(panels, p0 + per_task);
      const int64_t c0 = p0 * kCols, width = std::min(p.cols, p1 * kCols) - c0;
      // The task's output rows, each tile's two where they exist.
      auto each_row = [&](auto&& f) {
        for (int64_t r = 0; r < n; ++r)
          for (int64_t k = 0; k < 2; ++k) {
            const int64_t t = first_row(tile0 + r, p.dilation) + k * p.dilation;
            if (t < p.rows) f(r, k, p.y + t * p.cols + c0, t);
          }
      };
      each_row([&](int64_t, int64_t, float* row, int64_t) { std::memset(row, 0, size_t(width) * sizeof(float)); });
      for (int64_t point = 0; point < kPoints; ++point) {
        for (int64_t ci0 = 0; ci0 < p.Cin; ci0 += kDepth) {
          const int64_t kc = std::min(kDepth, p.Cin - ci0);
          transform_rows(p, tile0, n, point, ci0, kc, transformed.data());
          for (int64_t panel = p0; panel < p1; ++panel) {
            const float* b = p.packed + (panel * depth + point * p.Cin + ci0) * kCols;
            const int64_t nc = std::min(kCols, p.cols - panel * kCols);
            for (int64_t i = 0; i < n; i += kRows)
              run_tile(ci0 == 0, kc, {transformed.data() + i * kc, kc}, b,
                       products.data() + i * width + (panel - p0) * kCols, width, std::min(kRows, n - i), nc);
          }
        }
        each_row([&](int64_t r, int64_t k, float* row, int64_t) {
          const float a = kOutputTransform[k][point];
          if (a != 0.0f) add_scaled(row, a, products.data() + r * width, width);
        });
      }
      if (p.epilogue.any())
        each_row([&](int64_t, int64_t, float*, int64_t t) { finish_row(p.epilogue, p.y, p.cols, t, c0, c0 + width); });
    }
  });
}

// The taps of w [Cout, 7, Cin] at the eight points, packed [panel][point][Cin][kCols]: each
// value one chain of double fused multiply-adds over the taps in order, rounded once.
Scratch pack_winograd_weight(const float* w, int64_t Cout, int64_t Cin) {
  const int64_t panels = (Cout + kCols - 1) / kCols;
  Scratch packed(panels * kPoints * Cin * kCols);
  parallel_for(panels * kPoints, 1, [&](int64_t u0, int64_t u1) {
    std::vector<float> column(static_cast<size_t>(Cin));
    for (int64_t u = u0; u < u1; ++u) {
      const int64_t panel = u / kPoints, point = u % kPoints;
      const double* g = kTapTransform[point];
      float* dst = packed.data() + u * Cin * kCols;
      for (int64_t c = 0; c < kCols; ++c) {
        const int64_t co = panel * kCols + c;
        if (co >= Cout) {
          for (int64_t ci = 0; ci < Cin; ++ci) dst[ci * kCols + c] = 0.0f;
          continue;
        }
        // Channel by channel over contiguous tap rows, so the chains run side by side in vectors.
        const float* taps = w + co * kWinogradTaps * Cin;
        for (int64_t ci = 0; ci < Cin; ++ci) {
          double v = 0.0;
          for (int64_t j = 0; j < kWinogradTaps; ++j) v = std::fma(g[j], double(taps[j * Cin + ci]), v);
          column[size_t(ci)] = float(v);
        }
        for (int64_t ci = 0; ci < Cin; ++ci) dst[ci * kCols + c] = column[size_t(ci)];
      }
    }
  });
  return packed;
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

void conv1d_winograd7(const float* x, int64_t N, int64_t L, int64_t Cin, const float* w, int64_t Cout, int64_t left,
                      int64_t dilation, int64_t rows, float* y, ConvEpilogue epilogue) {
  if (Cin == 0) {
    conv1d_blocked(x, N, L, Cin, w, Cout, kWinogradTaps, left, dilation, rows, y, epilogue);
    return;
  }
  const Scratch packed = pack_winograd_weight(w, Cout, Cin);
  for (int64_t n = 0; n < N; ++n) {
    ConvEpilogue e = epilogue;
    if (e.residual) e.residual += n * rows * Cout;
    run(Winograd7{x + n * L * Cin, L, Cin, rows, dilation, left, packed.data(), Cout, y + n * rows * Cout, e});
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

void conv1d_winograd7(const float*, int64_t, int64_t, int64_t, const float*, int64_t, int64_t, int64_t, int64_t,
                      float*, ConvEpilogue) {}

void conv_transpose1d_blocked(const float*, int64_t, int64_t, int64_t, const float*, int64_t, int64_t, int64_t,
                              int64_t, float*, const float*) {}

#endif

}  // namespace tessel::tcr::detail
