#pragma once
// The runtime's SIMD vector of f32 lanes: the width-generic vocabulary of tessel/simd (AVX-512,
// AVX2 or scalar, chosen at build time with -march=native), with loads from f32, bf16 and f16
// storage. Used by the matmul and attention kernels, which read half-precision weights and caches
// without a separate conversion pass.

#include <cmath>
#include <cstdint>

#include "tcr-dtype.h"
#include "tessel/simd/vec.h"

namespace tessel::tcr::detail::vec {

using simd::abs;
using simd::add;
using simd::copysign;
using simd::div;
using simd::exp;
using simd::fma;
using simd::hsum;
using simd::hsum4;
using simd::kLanes;
using simd::load;
using simd::load_n;
using simd::map;
using simd::mul;
using simd::prefetch;
using simd::select_below;
using simd::set1;
using simd::sigmoid;
using simd::store;
using simd::store_n;
using simd::sub;
using simd::tanh;
using simd::V;
using simd::zero;

#if TESSEL_SIMD_LANES == 16
inline V load(const bf16_t* p) {
  __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
}
inline V load(const f16_t* p) { return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))); }
#elif TESSEL_SIMD_LANES == 8
inline V load(const bf16_t* p) {
  __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
}
inline V load(const f16_t* p) { return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }
#else
inline V load(const bf16_t* p) { return {bf16_bits_to_f32(p->bits)}; }
inline V load(const f16_t* p) { return {f16_bits_to_f32(p->bits)}; }
#endif

inline float scalar(const float* p) { return *p; }
inline float scalar(const bf16_t* p) { return bf16_bits_to_f32(p->bits); }
inline float scalar(const f16_t* p) { return f16_bits_to_f32(p->bits); }

// Sum of x[i] * w[i]: x in f32, w in its storage type.
template <class W>
inline float dot(const float* x, const W* w, int64_t n) {
  V a0 = zero(), a1 = zero(), a2 = zero(), a3 = zero();
  int64_t i = 0;
  for (; i + 4 * kLanes <= n; i += 4 * kLanes) {
    a0 = fma(load(x + i), load(w + i), a0);
    a1 = fma(load(x + i + kLanes), load(w + i + kLanes), a1);
    a2 = fma(load(x + i + 2 * kLanes), load(w + i + 2 * kLanes), a2);
    a3 = fma(load(x + i + 3 * kLanes), load(w + i + 3 * kLanes), a3);
  }
  for (; i + kLanes <= n; i += kLanes) a0 = fma(load(x + i), load(w + i), a0);
  float s = hsum(add(add(a0, a1), add(a2, a3)));
  for (; i < n; ++i) s += x[i] * scalar(w + i);
  return s;
}

// Streams read from memory ask for their data this far ahead (the hardware prefetcher does not
// keep up with several interleaved rows).
constexpr int64_t kPrefetchBytes = 8192;

// out[r][j] = dot(x[r], row j0 + j of w) for R rows of x (f32) against nj rows of w (stride in
// bytes): each row of w is loaded once for all R rows.
template <int R, class W>
inline void multi_dot_rows(const float* const* x, const char* w, int64_t stride, int64_t j0, int64_t nj, int64_t n,
                           float* const* out) {
  for (int64_t j = 0; j < nj; ++j) {
    const W* row = reinterpret_cast<const W*>(w + (j0 + j) * stride);
    V acc[R];
    for (int r = 0; r < R; ++r) acc[r] = zero();
    int64_t d = 0;
    for (; d + kLanes <= n; d += kLanes) {
      V k = load(row + d);
      for (int r = 0; r < R; ++r) acc[r] = fma(load(x[r] + d), k, acc[r]);
    }
    for (int r = 0; r < R; ++r) {
      float sum = hsum(acc[r]);
      for (int64_t t = d; t < n; ++t) sum += x[r][t] * scalar(row + t);
      out[r][j] = sum;
    }
  }
}

// multi_dot_rows for up to four rows, four rows of w at a time: each x chunk is loaded once
// per four w rows and the sums are reduced together. A last group of fewer than four w rows
// repeats one of them, so every output comes from the same arithmetic wherever the caller
// splits the rows.
template <int R, class W>
inline void multi_dot_rows_by4(const float* const* x, const char* w, int64_t stride, int64_t j0, int64_t nj, int64_t n,
                               float* const* out) {
  const int64_t full = n / kLanes * kLanes;
  for (int64_t j = 0; j < nj; j += 4) {
    const int valid = nj - j < 4 ? int(nj - j) : 4;
    const W* wr[4];
    for (int k = 0; k < 4; ++k) wr[k] = reinterpret_cast<const W*>(w + (j0 + j + (k < valid ? k : 0)) * stride);
    V acc[R][4];
    for (int r = 0; r < R; ++r)
      for (int k = 0; k < 4; ++k) acc[r][k] = zero();
    for (int64_t d = 0; d < full; d += kLanes) {
      if ((d * int64_t(sizeof(W))) % 64 == 0)
        for (int k = 0; k < 4; ++k) prefetch(reinterpret_cast<const char*>(wr[k] + d) + kPrefetchBytes);
      V k0 = load(wr[0] + d), k1 = load(wr[1] + d), k2 = load(wr[2] + d), k3 = load(wr[3] + d);
      for (int r = 0; r < R; ++r) {
        V q = load(x[r] + d);
        acc[r][0] = fma(q, k0, acc[r][0]);
        acc[r][1] = fma(q, k1, acc[r][1]);
        acc[r][2] = fma(q, k2, acc[r][2]);
        acc[r][3] = fma(q, k3, acc[r][3]);
      }
    }
    for (int r = 0; r < R; ++r) {
      float sums[4];
      hsum4(acc[r][0], acc[r][1], acc[r][2], acc[r][3], sums);
      for (int k = 0; k < valid; ++k) {
        for (int64_t t = full; t < n; ++t) sums[k] += x[r][t] * scalar(wr[k] + t);
        out[r][j + k] = sums[k];
      }
    }
  }
}

// multi_dot_rows for any row count: a few rows per pass over four rows of w (four with
// AVX-512, two where there are half as many vector registers). With more rows than one pass
// takes, w is walked a short band of rows at a time and every pass runs over the band while it
// is in cache, so w is read from memory once however many rows there are (a band is whole
// groups of four, so each output's arithmetic stays that of one long pass).
template <class W>
inline void multi_dot(int rows, const float* const* x, const char* w, int64_t stride, int64_t j0, int64_t nj,
                      int64_t n, float* const* out) {
  constexpr int kGroup = kLanes >= 16 ? 4 : 2;
  // With 32 vector registers a pass holds up to six rows (24 sums, four weight vectors and x):
  // five or six rows then convert each weight vector once instead of twice.
  constexpr int kWidest = kLanes >= 16 ? 6 : kGroup;
  constexpr int64_t kBand = 16;
  const int64_t band = rows > kGroup ? kBand : (nj > 0 ? nj : 1);
  float* shifted[kWidest];
  for (int64_t b = 0; b < nj; b += band) {
    const int64_t nb = nj - b < band ? nj - b : band;
    for (int r0 = 0; r0 < rows;) {
      const float* const* xs = x + r0;
      const int left = rows - r0;
      const int count = left <= kWidest ? left : kGroup;
      for (int r = 0; r < count; ++r) shifted[r] = out[r0 + r] + b;
      switch (count) {
        case 1: multi_dot_rows_by4<1, W>(xs, w, stride, j0 + b, nb, n, shifted); break;
        case 2: multi_dot_rows_by4<2, W>(xs, w, stride, j0 + b, nb, n, shifted); break;
        case 3: multi_dot_rows_by4<3, W>(xs, w, stride, j0 + b, nb, n, shifted); break;
        case 4: multi_dot_rows_by4<4, W>(xs, w, stride, j0 + b, nb, n, shifted); break;
        case 5: multi_dot_rows_by4<kWidest >= 5 ? 5 : 1, W>(xs, w, stride, j0 + b, nb, n, shifted); break;
        default: multi_dot_rows_by4<kWidest, W>(xs, w, stride, j0 + b, nb, n, shifted); break;
      }
      r0 += count;
    }
  }
}

// y[i] += alpha * w[i]
template <class W>
inline void axpy(float* y, float alpha, const W* w, int64_t n) {
  V a = set1(alpha);
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) store(y + i, fma(a, load(w + i), load(y + i)));
  for (; i < n; ++i) y[i] += alpha * scalar(w + i);
}

// x[i] = exp(x[i] - shift) for i < visible and 0 past it; returns the sum of the results. The
// sum is the one the whole row gives when its entries past visible are -inf (their exp, 0, adds
// nothing to any partial sum), so a causal row's hidden tail costs no exp.
inline float exp_shifted_sum(float* x, int64_t n, float shift, int64_t visible) {
  V s = set1(shift), acc = zero();
  const int64_t full = n / kLanes * kLanes;
  const int64_t seen_full = visible >= full ? full : (visible + kLanes - 1) / kLanes * kLanes;
  int64_t i = 0;
  for (int64_t t = visible; t < seen_full; ++t) x[t] = -INFINITY;
  for (; i < seen_full; i += kLanes) {
    V e = exp(sub(load(x + i), s));
    store(x + i, e);
    acc = add(acc, e);
  }
  for (; i < full; i += kLanes) store(x + i, zero());
  float total = hsum(acc);
  if (i < n) {
    const int64_t tail = visible > i ? visible - i : 0;
    if (tail > 0) map(x + i, x + i, tail, [&](V v) { return exp(sub(v, s)); });
    for (int64_t t = i + tail; t < n; ++t) x[t] = 0.0f;
    for (; i < n; ++i) total += x[i];
  }
  return total;
}

inline float exp_shifted_sum(float* x, int64_t n, float shift) { return exp_shifted_sum(x, n, shift, n); }

// y[i] *= alpha
inline void scale(float* y, float alpha, int64_t n) {
  const V a = set1(alpha);
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) store(y + i, mul(load(y + i), a));
  for (; i < n; ++i) y[i] *= alpha;
}

}  // namespace tessel::tcr::detail::vec
