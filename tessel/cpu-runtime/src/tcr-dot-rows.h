#pragma once
// Few rows of x against the rows of a transposed float weight (the decode product of a 16-bit
// or f32 weight), one weight row after the other. The weight is read front to back as a single
// stream, which the hardware prefetcher follows at the core's full memory bandwidth; passes that
// walk four rows side by side (vec::multi_dot) leave one core about a quarter below it. The sums
// are vec::multi_dot's, bit for bit: one accumulator per row of x and weight row over the
// entries in order, reduced as vec::hsum4 reduces it.

#include <algorithm>
#include <cstdint>

#include "tcr-vec.h"

namespace tessel::tcr::detail::vec {

// Rows of whole vectors (n a multiple of kLanes).
template <int R, class W>
inline void dot_rows_in_order(const float* const* x, const char* w, int64_t stride, int64_t j0, int64_t nj, int64_t n,
                              float* const* out) {
  for (int64_t j = 0; j < nj; ++j) {
    const W* row = reinterpret_cast<const W*>(w + (j0 + j) * stride);
    V acc[R];
    for (int r = 0; r < R; ++r) acc[r] = zero();
    for (int64_t d = 0; d < n; d += kLanes) {
      const V k = load(row + d);
      for (int r = 0; r < R; ++r) acc[r] = fma(load(x[r] + d), k, acc[r]);
    }
    for (int r = 0; r < R; ++r) {
      float sums[4];
      hsum4(acc[r], acc[r], acc[r], acc[r], sums);
      out[r][j] = sums[0];
    }
  }
}

// One row of x against rows [j0, j0 + nj) of w read as four runs far apart: pass i takes row
// j0 + k * L + i of run k (L = nj / 4), the rows left over going one at a time. With 8 lanes a
// single sum per row is a chain of dependent multiply-adds one core runs at about the rate it
// reads one run of memory; four chains in flight, each reading a run of its own pages asked for
// a short way ahead, keep more line fills going. Each row's sum is dot_rows_in_order's, bit for
// bit.
template <class W>
inline void dot_row_runs(const float* x, const char* w, int64_t stride, int64_t j0, int64_t nj, int64_t n,
                         float* out) {
  constexpr int64_t kRunAhead = 512;
  const int64_t L = nj / 4;
  const float* xs[1] = {x};
  float* os[1] = {out};
  if (L < 2) return dot_rows_in_order<1, W>(xs, w, stride, j0, nj, n, os);
  for (int k = 0; k < 4; ++k)
    for (int64_t b = 0; b < std::min<int64_t>(kRunAhead, n * int64_t(sizeof(W))); b += 64)
      prefetch(w + (j0 + k * L) * stride + b);
  for (int64_t i = 0; i < L; ++i) {
    const W* rows[4];
    for (int k = 0; k < 4; ++k) rows[k] = reinterpret_cast<const W*>(w + (j0 + k * L + i) * stride);
    V acc[4] = {zero(), zero(), zero(), zero()};
    for (int64_t d = 0; d < n; d += kLanes) {
      const V xv = load(x + d);
      for (int k = 0; k < 4; ++k) {
        // One line ahead per 64 bytes read: a vector of 16-bit entries is half a line.
        if ((d * int64_t(sizeof(W))) % 64 == 0) prefetch(reinterpret_cast<const char*>(rows[k] + d) + kRunAhead);
        acc[k] = fma(xv, load(rows[k] + d), acc[k]);
      }
    }
    float sums[4];
    hsum4(acc[0], acc[1], acc[2], acc[3], sums);
    for (int k = 0; k < 4; ++k) out[k * L + i] = sums[k];
  }
  float* tail[1] = {out + 4 * L};
  if (4 * L < nj) dot_rows_in_order<1, W>(xs, w, stride, j0 + 4 * L, nj - 4 * L, n, tail);
}

// R rows of x (2 <= R <= 5) against rows [j0, j0 + nj) of w read as two runs far apart: pass i
// takes rows j0 + i and j0 + L + i (L = nj / 2), the row left over going on its own. A single
// stream leaves the core short of its memory bandwidth just as one row of x does (a verify pass
// of five rows took 1.2 times one row's walk); two runs asked for a short way ahead keep more
// line fills going, and each x vector loaded serves both weight rows. 2 * R sums, two weight
// vectors and x's operand fit AVX2's sixteen registers. Each sum is dot_rows_in_order's, bit
// for bit.
template <int R, class W>
inline void dot_rows_two_runs(const float* const* x, const char* w, int64_t stride, int64_t j0, int64_t nj,
                              int64_t n, float* const* out) {
  constexpr int64_t kRunAhead = 512;
  const int64_t L = nj / 2;
  if (L < 2) return dot_rows_in_order<R, W>(x, w, stride, j0, nj, n, out);
  for (int k = 0; k < 2; ++k)
    for (int64_t b = 0; b < std::min<int64_t>(kRunAhead, n * int64_t(sizeof(W))); b += 64)
      prefetch(w + (j0 + k * L) * stride + b);
  for (int64_t i = 0; i < L; ++i) {
    const W* row0 = reinterpret_cast<const W*>(w + (j0 + i) * stride);
    const W* row1 = reinterpret_cast<const W*>(w + (j0 + L + i) * stride);
    V acc0[R], acc1[R];
    for (int r = 0; r < R; ++r) acc0[r] = acc1[r] = zero();
    for (int64_t d = 0; d < n; d += kLanes) {
      if ((d * int64_t(sizeof(W))) % 64 == 0) {
        prefetch(reinterpret_cast<const char*>(row0 + d) + kRunAhead);
        prefetch(reinterpret_cast<const char*>(row1 + d) + kRunAhead);
      }
      const V k0 = load(row0 + d), k1 = load(row1 + d);
      for (int r = 0; r < R; ++r) {
        const V xv = load(x[r] + d);
        acc0[r] = fma(xv, k0, acc0[r]);
        acc1[r] = fma(xv, k1, acc1[r]);
      }
    }
    for (int r = 0; r < R; ++r) {
      float sums[4];
      hsum4(acc0[r], acc1[r], acc0[r], acc1[r], sums);
      out[r][i] = sums[0];
      out[r][L + i] = sums[1];
    }
  }
  if (2 * L < nj) {
    float* tail[R];
    for (int r = 0; r < R; ++r) tail[r] = out[r] + 2 * L;
    dot_rows_in_order<R, W>(x, w, stride, j0 + 2 * L, nj - 2 * L, n, tail);
  }
}

// out[r][j] = x[r] . row j0 + j of w for `rows` rows of x, with vec::multi_dot's bits. Up to
// kPass rows (a verify pass) share one walk over w, each weight row read once for all of them
// (a walk per two rows of x read w from memory three times for five rows on AVX2). More rows
// walk w a short band at a time, every pass running over the band while it is in cache; each
// output's arithmetic is that of one long walk either way.
template <class W>
inline void multi_dot_in_order(int rows, const float* const* x, const char* w, int64_t stride, int64_t j0, int64_t nj,
                               int64_t n, float* const* out) {
  // A tail's sums are left to the compiler's choice of contracting them; only the same code
  // gives the same bits there. Weights of model shapes have none.
  if (n % kLanes != 0) return multi_dot<W>(rows, x, w, stride, j0, nj, n, out);
  if (kLanes == 8 && rows == 1) {
    float* o = out[0];
    return dot_row_runs<W>(x[0], w, stride, j0, nj, n, o);
  }
  if (kLanes == 8 && rows <= 5) {
    switch (rows) {
      case 2: return dot_rows_two_runs<2, W>(x, w, stride, j0, nj, n, out);
      case 3: return dot_rows_two_runs<3, W>(x, w, stride, j0, nj, n, out);
      case 4: return dot_rows_two_runs<4, W>(x, w, stride, j0, nj, n, out);
      default: return dot_rows_two_runs<5, W>(x, w, stride, j0, nj, n, out);
    }
  }
  // Eight sums, the weight vector and x's operand fit the registers of either width.
  constexpr int kPass = 8;
  constexpr int64_t kBand = 16;
  const int64_t band = rows > kPass ? kBand : (nj > 0 ? nj : 1);
  float* shifted[kPass];
  for (int64_t b = 0; b < nj; b += band) {
    const int64_t nb = nj - b < band ? nj - b : band;
    for (int r0 = 0; r0 < rows; r0 += kPass) {
      const float* const* xs = x + r0;
      const int count = rows - r0 < kPass ? rows - r0 : kPass;
      for (int r = 0; r < count; ++r) shifted[r] = out[r0 + r] + b;
      switch (count) {
        case 1: dot_rows_in_order<1, W>(xs, w, stride, j0 + b, nb, n, shifted); break;
        case 2: dot_rows_in_order<2, W>(xs, w, stride, j0 + b, nb, n, shifted); break;
        case 3: dot_rows_in_order<3, W>(xs, w, stride, j0 + b, nb, n, shifted); break;
        case 4: dot_rows_in_order<4, W>(xs, w, stride, j0 + b, nb, n, shifted); break;
        case 5: dot_rows_in_order<5, W>(xs, w, stride, j0 + b, nb, n, shifted); break;
        case 6: dot_rows_in_order<6, W>(xs, w, stride, j0 + b, nb, n, shifted); break;
        case 7: dot_rows_in_order<7, W>(xs, w, stride, j0 + b, nb, n, shifted); break;
        default: dot_rows_in_order<8, W>(xs, w, stride, j0 + b, nb, n, shifted); break;
      }
    }
  }
}

}  // namespace tessel::tcr::detail::vec
