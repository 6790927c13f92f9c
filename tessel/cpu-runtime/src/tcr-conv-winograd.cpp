// Convolutions by minimal filtering (Winograd's F(m, r)) on the blocked products' kernel: m
// outputs of an r-tap correlation from m + r - 1 products of transformed input rows and
// transformed taps, one blocked product per point over the input channels. A tile's m outputs
// lie one dilation apart; blocks of m x dilation rows hold `dilation` tiles, one per phase, so
// the tiles (and with them every output's arithmetic) never depend on how rows are split into
// tasks. Each transform is one chain of fused multiply-adds in a fixed order, lane by lane, so
// the result is the same at every vector width.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "tcr-conv-blocked.h"
#include "tcr-conv-tile.h"

namespace tessel::tcr::detail {

#ifdef TCR_CONV_BLOCKED

namespace {

using namespace conv_tile;

// F(2, 7) over the points 0, +-1, +-2, +-1/2 and infinity. Each data row is scaled so that its
// coefficients are small exact floats; the taps' rows take the inverse scale, rounded once with
// the taps. Its rounding error stays within about twice the direct sum's.
struct TwoOfSeven {
  static constexpr int64_t kOutputs = 2, kTaps = 7, kPoints = 8;
  static constexpr float kData[kPoints][kPoints] = {
      {1, 0, -5.25f, 0, 5.25f, 0, -1, 0},  {0, -1, -1, 4.25f, 4.25f, -1, -1, 0},
      {0, 1, -1, -4.25f, 4.25f, 1, -1, 0}, {0, 1, 0.5f, -5, -2.5f, 4, 2, 0},
      {0, -1, 0.5f, 5, -2.5f, -4, 2, 0},   {0, 4, 8, -5, -10, 1, 2, 0},
      {0, -4, 8, 5, -10, -1, 2, 0},        {0, -1, 0, 5.25f, 0, -5.25f, 0, 1}};
  static constexpr double kTap[kPoints][kTaps] = {
      {1, 0, 0, 0, 0, 0, 0},
      {2.0 / 9, 2.0 / 9, 2.0 / 9, 2.0 / 9, 2.0 / 9, 2.0 / 9, 2.0 / 9},
      {2.0 / 9, -2.0 / 9, 2.0 / 9, -2.0 / 9, 2.0 / 9, -2.0 / 9, 2.0 / 9},
      {1.0 / 180, 1.0 / 90, 1.0 / 45, 2.0 / 45, 4.0 / 45, 8.0 / 45, 16.0 / 45},
      {1.0 / 180, -1.0 / 90, 1.0 / 45, -2.0 / 45, 4.0 / 45, -8.0 / 45, 16.0 / 45},
      {16.0 / 45, 8.0 / 45, 4.0 / 45, 2.0 / 45, 1.0 / 45, 1.0 / 90, 1.0 / 180},
      {16.0 / 45, -8.0 / 45, 4.0 / 45, -2.0 / 45, 1.0 / 45, -1.0 / 90, 1.0 / 180},
      {0, 0, 0, 0, 0, 0, 1}};
  static constexpr float kOutput[kOutputs][kPoints] = {{1, 1, 1, 1, 1, 1, 1, 0}, {0, 1, -1, 2, -2, 0.5f, -0.5f, 1}};
};

// F(3, 2) over the points 0, +-1 and infinity: every coefficient exact, error below the direct
// sum's (each point sums fewer terms).
struct ThreeOfTwo {
  static constexpr int64_t kOutputs = 3, kTaps = 2, kPoints = 4;
  static constexpr float kData[kPoints][kPoints] = {{1, 0, -1, 0}, {0, 1, 1, 0}, {0, -1, 1, 0}, {0, -1, 0, 1}};
  static constexpr double kTap[kPoints][kTaps] = {{1, 0}, {0.5, 0.5}, {0.5, -0.5}, {0, 1}};
  static constexpr float kOutput[kOutputs][kPoints] = {{1, 1, 1, 0}, {0, 1, -1, 0}, {0, 1, 1, 1}};
};

// One product: tile i gives output rows first_row(i) + k x dilation (k < kOutputs) from the
// input rows first_row(i) - left + m x dilation (m < kPoints, zero outside [0, L)); the weight
// is packed [panel][point][Cin][kCols], zero past `cols`.
struct Filtering {
  const float* x = nullptr;
  int64_t L = 0, Cin = 0;
  int64_t rows = 0, dilation = 0, left = 0;
  const float* packed = nullptr;
  int64_t cols = 0;
  float* y = nullptr;  // rows x cols, dense
  ConvEpilogue epilogue;
};

template <class F>
int64_t first_row(int64_t tile, int64_t dilation) {
  return tile / dilation * F::kOutputs * dilation + tile % dilation;
}

// Zeros that stand for the input rows outside the input: a term times zero adds nothing to a
// chain that starts at +0, so every tile runs the same unrolled code.
alignas(64) const float kZeroRow[kDepth] = {};

// Point `Point` over channels [0, kc) of a tile whose input rows start at src[m]: one chain of
// fused multiply-adds from +0 over the rows in order.
template <class F, int64_t Point>
void transform_row(const float* const* src, float* out, int64_t kc) {
  constexpr const float* coefficients = F::kData[Point];
  int64_t ci = 0;
  for (; ci + kLanes <= kc; ci += kLanes) {
    V acc = zero();
#pragma GCC unroll 8
    for (int64_t m = 0; m < F::kPoints; ++m)
      if (coefficients[m] != 0.0f) acc = fma(set1(coefficients[m]), load(src[m] + ci), acc);
    store(out + ci, acc);
  }
  if (ci < kc) {
    V acc = zero();
#pragma GCC unroll 8
    for (int64_t m = 0; m < F::kPoints; ++m)
      if (coefficients[m] != 0.0f) acc = fma(set1(coefficients[m]), load_n(src[m] + ci, kc - ci), acc);
    store_n(out + ci, acc, kc - ci);
  }
}

using TransformRow = void (*)(const float* const*, float*, int64_t);

template <class F, int64_t... Points>
constexpr auto transforms(std::integer_sequence<int64_t, Points...>) {
  return std::array<TransformRow, F::kPoints>{transform_row<F, Points>...};
}

// Point `point` of tiles [tile0, tile0 + n), channels [ci0, ci0 + kc), into d as rows of kc, then
// zero rows up to a whole row tile.
template <class F>
void transform_rows(const Filtering& p, int64_t tile0, int64_t n, int64_t point, int64_t ci0, int64_t kc, float* d) {
  static constexpr auto kTransforms = transforms<F>(std::make_integer_sequence<int64_t, F::kPoints>{});
  const TransformRow transform = kTransforms[size_t(point)];
  for (int64_t r = 0; r < n; ++r) {
    const int64_t base = first_row<F>(tile0 + r, p.dilation) - p.left;
    const float* src[F::kPoints];
    for (int64_t m = 0; m < F::kPoints; ++m) {
      const int64_t l = base + m * p.dilation;
      src[m] = l >= 0 && l < p.L ? p.x + l * p.Cin + ci0 : kZeroRow;
    }
    transform(src, d + r * kc, kc);
  }
  const int64_t whole = (n + kRows - 1) / kRows * kRows;
  if (whole > n) std::memset(d + n * kc, 0, size_t((whole - n) * kc) * sizeof(float));
}

// row[c] += a x m[c] over n columns; with `First`, row[c] = a x m[c] + 0, the same as adding to
// a row of +0 without reading it.
template <bool First>
void add_scaled(float* row, float a, const float* m, int64_t n) {
  const V av = set1(a);
  int64_t c = 0;
  for (; c + kLanes <= n; c += kLanes) store(row + c, fma(av, load(m + c), First ? zero() : load(row + c)));
  if (c < n) store_n(row + c, fma(av, load_n(m + c, n - c), First ? zero() : load_n(row + c, n - c)), n - c);
}

// The first point whose product output k takes.
template <class F>
constexpr int64_t first_point(int64_t k) {
  int64_t point = 0;
  while (F::kOutput[k][point] == 0.0f) ++point;
  return point;
}

// Each output starts at +0 and adds its points' products in order of the points, then takes the
// epilogue.
template <class F>
void run(const Filtering& p) {
  if (p.rows <= 0 || p.cols <= 0) return;
  const int64_t span = F::kOutputs * p.dilation;
  const int64_t tiles = (p.rows + span - 1) / span * p.dilation;
  const int64_t panels = (p.cols + kCols - 1) / kCols;
  const int64_t row_blocks = (tiles + kTaskRows - 1) / kTaskRows;
  const int64_t per_task = panels_per_task(row_blocks, panels);
  const int64_t col_blocks = (panels + per_task - 1) / per_task;
  const int64_t depth = F::kPoints * p.Cin;
  int64_t firsts[F::kOutputs];
  for (int64_t k = 0; k < F::kOutputs; ++k) firsts[k] = first_point<F>(k);
  parallel_for_independent(row_blocks * col_blocks, 1, [&](int64_t u0, int64_t u1) {
    Scratch transformed(kTaskRows * kDepth);
    Scratch products(kTaskRows * kMaxPanels * kCols);
    for (int64_t u = u0; u < u1; ++u) {
      const int64_t cb = u / row_blocks, rb = u % row_blocks;
      const int64_t tile0 = rb * kTaskRows, n = std::min(kTaskRows, tiles - tile0);
      const int64_t p0 = cb * per_task, p1 = std::min(panels, p0 + per_task);
      const int64_t c0 = p0 * kCols, width = std::min(p.cols, p1 * kCols) - c0;
      // f(tile, k, output row) over the task's output rows that exist.
      auto each_row = [&](auto&& f) {
        for (int64_t r = 0; r < n; ++r)
          for (int64_t k = 0; k < F::kOutputs; ++k) {
            const int64_t t = first_row<F>(tile0 + r, p.dilation) + k * p.dilation;
            if (t < p.rows) f(r, k, t);
          }
      };
      // Each output row is written first by its first point's product (without the inputs, all +0).
      if (p.Cin == 0)
        each_row([&](int64_t, int64_t, int64_t t) {
          std::memset(p.y + t * p.cols + c0, 0, size_t(width) * sizeof(float));
        });
      for (int64_t point = 0; point < F::kPoints; ++point) {
        for (int64_t ci0 = 0; ci0 < p.Cin; ci0 += kDepth) {
          const int64_t kc = std::min(kDepth, p.Cin - ci0);
          transform_rows<F>(p, tile0, n, point, ci0, kc, transformed.data());
          for (int64_t panel = p0; panel < p1; ++panel) {
            const float* b = p.packed + (panel * depth + point * p.Cin + ci0) * kCols;
            const int64_t nc = std::min(kCols, p.cols - panel * kCols);
            for (int64_t i = 0; i < n; i += kRows)
              run_tile(ci0 == 0, kc, {transformed.data() + i * kc, kc}, b,
                       products.data() + i * width + (panel - p0) * kCols, width, std::min(kRows, n - i), nc);
          }
        }
        if (p.Cin == 0) continue;  // no products: the outputs stay +0
        each_row([&](int64_t r, int64_t k, int64_t t) {
          const float a = F::kOutput[k][point];
          float* row = p.y + t * p.cols + c0;
          if (a == 0.0f) return;
          if (point == firsts[k]) add_scaled<true>(row, a, products.data() + r * width, width);
          else add_scaled<false>(row, a, products.data() + r * width, width);
        });
      }
      if (p.epilogue.any()) each_row([&](int64_t, int64_t, int64_t t) { finish_row(p.epilogue, p.y, p.cols, t, c0, c0 + width); });
    }
  });
}

// The taps of a weight whose (column, tap) row of Cin values is at src(column, tap), at the
// filter's points, packed [panel][point][Cin][kCols]: each value one chain of double fused
// multiply-adds over the taps in order, rounded once. A panel's columns are computed channel by
// channel (the chains side by side in vectors) into a block, then transposed into place.
template <class F, class Src>
Scratch pack_points(int64_t cols, int64_t Cin, const Src& src) {
  const int64_t panels = (cols + kCols - 1) / kCols;
  Scratch packed(panels * F::kPoints * Cin * kCols);
  parallel_for(panels * F::kPoints, 1, [&](int64_t u0, int64_t u1) {
    std::vector<float> block(static_cast<size_t>(kCols * Cin));
    for (int64_t u = u0; u < u1; ++u) {
      const int64_t panel = u / F::kPoints, point = u % F::kPoints;
      const double* g = F::kTap[point];
      for (int64_t c = 0; c < kCols; ++c) {
        const int64_t col = panel * kCols + c;
        float* column = block.data() + c * Cin;
        if (col >= cols) {
          std::fill(column, column + Cin, 0.0f);
          continue;
        }
        const float* taps[F::kTaps];
        for (int64_t j = 0; j < F::kTaps; ++j) taps[j] = src(col, j);
        for (int64_t ci = 0; ci < Cin; ++ci) {
          double v = 0.0;
          for (int64_t j = 0; j < F::kTaps; ++j) v = std::fma(g[j], double(taps[j][ci]), v);
          column[ci] = float(v);
        }
      }
      const float* rows[kCols];
      for (int64_t c = 0; c < kCols; ++c) rows[c] = block.data() + c * Cin;
      transpose_panel(rows, Cin, packed.data() + u * Cin * kCols);
    }
  });
  return packed;
}

}  // namespace

Scratch pack_conv1d_winograd7(const float* w, int64_t Cout, int64_t Cin) {
  using F = TwoOfSeven;
  return pack_points<F>(Cout, Cin, [&](int64_t co, int64_t j) { return w + (co * F::kTaps + j) * Cin; });
}

void conv1d_winograd7_packed(const float* x, int64_t N, int64_t L, int64_t Cin, const float* packed, int64_t Cout,
                             int64_t left, int64_t dilation, int64_t rows, float* y, ConvEpilogue epilogue) {
  for (int64_t n = 0; n < N; ++n) {
    ConvEpilogue e = epilogue;
    if (e.residual) e.residual += n * rows * Cout;
    if (e.snake_out) e.snake_out += n * rows * Cout;
    run<TwoOfSeven>({x + n * L * Cin, L, Cin, rows, dilation, left, packed, Cout, y + n * rows * Cout, e});
  }
}

void conv1d_winograd7(const float* x, int64_t N, int64_t L, int64_t Cin, const float* w, int64_t Cout, int64_t left,
                      int64_t dilation, int64_t rows, float* y, ConvEpilogue epilogue) {
  const Scratch packed = pack_conv1d_winograd7(w, Cout, Cin);
  conv1d_winograd7_packed(x, N, L, Cin, packed.data(), Cout, left, dilation, rows, y, epilogue);
}

Scratch pack_conv_transpose1d_winograd2(const float* w, int64_t Cout, int64_t Cin, int64_t stride) {
  // As in conv_transpose1d_blocked: frame q x stride + r is row q, column r x Cout + co of a
  // 2-tap correlation over the input rows q - 1 and q, through kernel positions r + stride and r.
  const int64_t K = 2 * stride;
  return pack_points<ThreeOfTwo>(stride * Cout, Cin, [&](int64_t col, int64_t j) {
    const int64_t r = col / Cout, co = col % Cout;
    return w + (co * K + r + (1 - j) * stride) * Cin;
  });
}

void conv_transpose1d_winograd2_packed(const float* x, int64_t N, int64_t L, int64_t Cin, const float* packed,
                                       int64_t Cout, int64_t stride, int64_t rows, float* y, const float* bias) {
  const int64_t cols = stride * Cout;
  std::vector<float> phase_bias;
  if (bias) {
    phase_bias.resize(static_cast<size_t>(cols));
    for (int64_t c = 0; c < cols; ++c) phase_bias[size_t(c)] = bias[c % Cout];
  }
  for (int64_t n = 0; n < N; ++n)
    run<ThreeOfTwo>({x + n * L * Cin, L, Cin, rows, 1, 1, packed, cols, y + n * rows * cols,
                     {bias ? phase_bias.data() : nullptr, nullptr, nullptr, nullptr}});
}

void conv_transpose1d_winograd2(const float* x, int64_t N, int64_t L, int64_t Cin, const float* w, int64_t Cout,
                                int64_t stride, int64_t rows, float* y, const float* bias) {
  const Scratch packed = pack_conv_transpose1d_winograd2(w, Cout, Cin, stride);
  conv_transpose1d_winograd2_packed(x, N, L, Cin, packed.data(), Cout, stride, rows, y, bias);
}

#else

Scratch pack_conv1d_winograd7(const float*, int64_t, int64_t) { return Scratch(0); }

void conv1d_winograd7_packed(const float*, int64_t, int64_t, int64_t, const float*, int64_t, int64_t, int64_t,
                             int64_t, float*, ConvEpilogue) {}

Scratch pack_conv_transpose1d_winograd2(const float*, int64_t, int64_t, int64_t) { return Scratch(0); }

void conv_transpose1d_winograd2_packed(const float*, int64_t, int64_t, int64_t, const float*, int64_t, int64_t,
                                       int64_t, float*, const float*) {}

void conv1d_winograd7(const float*, int64_t, int64_t, int64_t, const float*, int64_t, int64_t, int64_t, int64_t,
                      float*, ConvEpilogue) {}

void conv_transpose1d_winograd2(const float*, int64_t, int64_t, int64_t, const float*, int64_t, int64_t, int64_t,
                                float*, const float*) {}

#endif

}  // namespace tessel::tcr::detail
