#include "tcr-conv-blocked.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "tcr-conv-tile.h"

namespace tessel::tcr::detail {

#ifdef TCR_CONV_BLOCKED

namespace {

using namespace conv_tile;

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

void finish_block(const Product& p, int64_t t0, int64_t n, int64_t c0, int64_t c1) {
  for (int64_t t = t0; t < t0 + n; ++t) finish_row(p.epilogue, p.y, p.cols, t, c0, c1);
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

}  // namespace

bool conv_blocked_built() { return true; }

int64_t conv_blocked_tile_columns() { return kCols; }

Scratch pack_conv1d_blocked(const float* w, int64_t Cout, int64_t K, int64_t Cin) {
  return pack_weight(Cout, K, Cin, [&](int64_t co, int64_t j) { return w + (co * K + j) * Cin; });
}

void conv1d_blocked_packed(const float* x, int64_t N, int64_t L, int64_t Cin, const float* packed, int64_t Cout,
                           int64_t K, int64_t left, int64_t dilation, int64_t rows, float* y, ConvEpilogue epilogue) {
  for (int64_t n = 0; n < N; ++n) {
    ConvEpilogue e = epilogue;
    if (e.residual) e.residual += n * rows * Cout;
    if (e.snake_out) e.snake_out += n * rows * Cout;
    run({x + n * L * Cin, L, Cin, rows, K, dilation, left, packed, Cout, y + n * rows * Cout, e});
  }
}

void conv1d_blocked(const float* x, int64_t N, int64_t L, int64_t Cin, const float* w, int64_t Cout, int64_t K,
                    int64_t left, int64_t dilation, int64_t rows, float* y, ConvEpilogue epilogue) {
  const Scratch packed = pack_conv1d_blocked(w, Cout, K, Cin);
  conv1d_blocked_packed(x, N, L, Cin, packed.data(), Cout, K, left, dilation, rows, y, epilogue);
}

Scratch pack_conv_transpose1d_blocked(const float* w, int64_t Cout, int64_t K, int64_t Cin, int64_t stride) {
  // Output frame q x stride + r is row q, column r x Cout + co of a product over stride x Cout
  // columns: tap j of row q reads input q - (taps - 1) + j through kernel position
  // r + (taps - 1 - j) x stride.
  const int64_t taps = K / stride;
  return pack_weight(stride * Cout, taps, Cin, [&](int64_t col, int64_t j) {
    const int64_t r = col / Cout, co = col % Cout;
    return w + (co * K + r + (taps - 1 - j) * stride) * Cin;
  });
}

void conv_transpose1d_blocked_packed(const float* x, int64_t N, int64_t L, int64_t Cin, const float* packed,
                                     int64_t Cout, int64_t K, int64_t stride, int64_t rows, float* y,
                                     const float* bias) {
  const int64_t taps = K / stride, cols = stride * Cout;
  std::vector<float> phase_bias;
  if (bias) {
    phase_bias.resize(static_cast<size_t>(cols));
    for (int64_t c = 0; c < cols; ++c) phase_bias[size_t(c)] = bias[c % Cout];
  }
  for (int64_t n = 0; n < N; ++n)
    run({x + n * L * Cin, L, Cin, rows, taps, 1, taps - 1, packed, cols, y + n * rows * cols,
         {bias ? phase_bias.data() : nullptr, nullptr, nullptr, nullptr}});
}

void conv_transpose1d_blocked(const float* x, int64_t N, int64_t L, int64_t Cin, const float* w, int64_t Cout,
                              int64_t K, int64_t stride, int64_t rows, float* y, const float* bias) {
  const Scratch packed = pack_conv_transpose1d_blocked(w, Cout, K, Cin, stride);
  conv_transpose1d_blocked_packed(x, N, L, Cin, packed.data(), Cout, K, stride, rows, y, bias);
}

#else

bool conv_blocked_built() { return false; }

int64_t conv_blocked_tile_columns() { return 0; }

Scratch pack_conv1d_blocked(const float*, int64_t, int64_t, int64_t) { return Scratch(0); }

void conv1d_blocked_packed(const float*, int64_t, int64_t, int64_t, const float*, int64_t, int64_t, int64_t, int64_t,
                           int64_t, float*, ConvEpilogue) {}

void conv1d_blocked(const float*, int64_t, int64_t, int64_t, const float*, int64_t, int64_t, int64_t, int64_t,
                    int64_t, float*, ConvEpilogue) {}

Scratch pack_conv_transpose1d_blocked(const float*, int64_t, int64_t, int64_t, int64_t) { return Scratch(0); }

void conv_transpose1d_blocked_packed(const float*, int64_t, int64_t, int64_t, const float*, int64_t, int64_t,
                                     int64_t, int64_t, float*, const float*) {}

void conv_transpose1d_blocked(const float*, int64_t, int64_t, int64_t, const float*, int64_t, int64_t, int64_t,
                              int64_t, float*, const float*) {}

#endif

}  // namespace tessel::tcr::detail
