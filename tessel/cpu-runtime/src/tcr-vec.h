#pragma once
// A thin SIMD vector of f32 lanes (AVX-512, AVX2 or scalar, chosen at build time with
// -march=native) with loads from f32, bf16 and f16 storage. Used by the matmul and attention
// kernels, which read half-precision weights and caches without a separate conversion pass.

#include <cmath>
#include <cstdint>

#include "tcr-dtype.h"

#if defined(__AVX512F__) || defined(__AVX2__)
#include <immintrin.h>
#endif

namespace tessel::tcr::detail::vec {

#if defined(__AVX512F__)
using V = __m512;
constexpr int kLanes = 16;
inline V zero() { return _mm512_setzero_ps(); }
inline V set1(float x) { return _mm512_set1_ps(x); }
inline V load(const float* p) { return _mm512_loadu_ps(p); }
inline V load(const bf16_t* p) {
  __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
}
inline V load(const f16_t* p) { return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))); }
inline void store(float* p, V v) { _mm512_storeu_ps(p, v); }
// The first n (0 <= n < kLanes) lanes from or to memory; the other lanes read as 0 and are
// never written. The tails of every kernel go through these, at every width.
inline V load_n(const float* p, int64_t n) { return _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << n) - 1), p); }
inline void store_n(float* p, V v, int64_t n) { _mm512_mask_storeu_ps(p, static_cast<__mmask16>((1u << n) - 1), v); }
inline V fma(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
inline V mul(V a, V b) { return _mm512_mul_ps(a, b); }
inline V add(V a, V b) { return _mm512_add_ps(a, b); }
inline float hsum(V a) { return _mm512_reduce_add_ps(a); }
inline V div(V a, V b) { return _mm512_div_ps(a, b); }
inline V sub(V a, V b) { return _mm512_sub_ps(a, b); }
inline V abs(V a) { return _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(a), _mm512_set1_epi32(0x7fffffff))); }
// |a| with the sign of s.
inline V copysign(V a, V s) {
  __m512i sign = _mm512_and_si512(_mm512_castps_si512(s), _mm512_set1_epi32(int(0x80000000u)));
  return _mm512_castsi512_ps(_mm512_or_si512(_mm512_castps_si512(abs(a)), sign));
}
// a where a < limit, else b.
inline V select_below(V a, float limit, V if_below, V otherwise) {
  return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(a, _mm512_set1_ps(limit), _CMP_LT_OQ), otherwise, if_below);
}
// exp with the same range reduction as fast_exp (tcr-simd.h): 0 below -87.3.
inline V exp(V x) {
  __mmask16 tiny = _mm512_cmp_ps_mask(x, _mm512_set1_ps(-87.3f), _CMP_LT_OQ);
  V xc = _mm512_min_ps(_mm512_max_ps(x, _mm512_set1_ps(-87.3f)), _mm512_set1_ps(88.7f));
  V n = _mm512_roundscale_ps(_mm512_fmadd_ps(xc, _mm512_set1_ps(1.44269504088896341f), _mm512_set1_ps(0.5f)),
                             _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  V r = _mm512_fmadd_ps(n, _mm512_set1_ps(-0.693359375f), xc);
  r = _mm512_fmadd_ps(n, _mm512_set1_ps(2.12194440e-4f), r);
  V p = _mm512_set1_ps(1.9875691500e-4f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
  V y = _mm512_add_ps(_mm512_fmadd_ps(_mm512_mul_ps(p, r), r, r), _mm512_set1_ps(1.0f));
  __m512i e = _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(127)), 23);
  V out = _mm512_mul_ps(y, _mm512_castsi512_ps(e));
  return _mm512_mask_blend_ps(tiny, out, _mm512_setzero_ps());
}
#elif defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
using V = __m256;
constexpr int kLanes = 8;
inline V zero() { return _mm256_setzero_ps(); }
inline V set1(float x) { return _mm256_set1_ps(x); }
inline V load(const float* p) { return _mm256_loadu_ps(p); }
inline V load(const bf16_t* p) {
  __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
}
inline V load(const f16_t* p) { return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }
inline void store(float* p, V v) { _mm256_storeu_ps(p, v); }
inline __m256i lane_mask(int64_t n) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}
inline V load_n(const float* p, int64_t n) { return _mm256_maskload_ps(p, lane_mask(n)); }
inline void store_n(float* p, V v, int64_t n) { _mm256_maskstore_ps(p, lane_mask(n), v); }
inline V fma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
inline V mul(V a, V b) { return _mm256_mul_ps(a, b); }
inline V add(V a, V b) { return _mm256_add_ps(a, b); }
inline float hsum(V a) {
  __m128 lo = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
  lo = _mm_hadd_ps(lo, lo);
  lo = _mm_hadd_ps(lo, lo);
  return _mm_cvtss_f32(lo);
}
inline V div(V a, V b) { return _mm256_div_ps(a, b); }
inline V sub(V a, V b) { return _mm256_sub_ps(a, b); }
inline V abs(V a) { return _mm256_and_ps(a, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff))); }
inline V copysign(V a, V s) {
  return _mm256_or_ps(abs(a), _mm256_and_ps(s, _mm256_castsi256_ps(_mm256_set1_epi32(int(0x80000000u)))));
}
inline V select_below(V a, float limit, V if_below, V otherwise) {
  return _mm256_blendv_ps(otherwise, if_below, _mm256_cmp_ps(a, _mm256_set1_ps(limit), _CMP_LT_OQ));
}
inline V exp(V x) {
  V tiny = _mm256_cmp_ps(x, _mm256_set1_ps(-87.3f), _CMP_LT_OQ);
  V xc = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-87.3f)), _mm256_set1_ps(88.7f));
  V n = _mm256_floor_ps(_mm256_fmadd_ps(xc, _mm256_set1_ps(1.44269504088896341f), _mm256_set1_ps(0.5f)));
  V r = _mm256_fmadd_ps(n, _mm256_set1_ps(-0.693359375f), xc);
  r = _mm256_fmadd_ps(n, _mm256_set1_ps(2.12194440e-4f), r);
  V p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  V y = _mm256_add_ps(_mm256_fmadd_ps(_mm256_mul_ps(p, r), r, r), _mm256_set1_ps(1.0f));
  __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  V out = _mm256_mul_ps(y, _mm256_castsi256_ps(e));
  return _mm256_blendv_ps(out, _mm256_setzero_ps(), tiny);
}
#else
struct V { float x; };
constexpr int kLanes = 1;
inline V zero() { return {0.0f}; }
inline V set1(float x) { return {x}; }
inline V load(const float* p) { return {*p}; }
inline V load(const bf16_t* p) { return {bf16_bits_to_f32(p->bits)}; }
inline V load(const f16_t* p) { return {f16_bits_to_f32(p->bits)}; }
inline void store(float* p, V v) { *p = v.x; }
inline V load_n(const float* p, int64_t n) { return {n > 0 ? *p : 0.0f}; }
inline void store_n(float* p, V v, int64_t n) {
  if (n > 0) *p = v.x;
}
inline V fma(V a, V b, V c) { return {a.x * b.x + c.x}; }
inline V mul(V a, V b) { return {a.x * b.x}; }
inline V add(V a, V b) { return {a.x + b.x}; }
inline float hsum(V a) { return a.x; }
inline V exp(V a) { return {a.x < -87.3f ? 0.0f : std::exp(a.x)}; }
inline V div(V a, V b) { return {a.x / b.x}; }
inline V sub(V a, V b) { return {a.x - b.x}; }
inline V abs(V a) { return {std::fabs(a.x)}; }
inline V copysign(V a, V s) { return {std::copysign(a.x, s.x)}; }
inline V select_below(V a, float limit, V if_below, V otherwise) { return a.x < limit ? if_below : otherwise; }
#endif

inline V sigmoid(V x) { return div(set1(1.0f), add(set1(1.0f), exp(sub(zero(), x)))); }

// tanh: odd Taylor polynomial near 0 (no cancellation), 1 - 2 / (exp(2|x|) + 1) elsewhere.
inline V tanh(V x) {
  V ax = abs(x);
  V big = sub(set1(1.0f), div(set1(2.0f), add(exp(add(ax, ax)), set1(1.0f))));
  V x2 = mul(x, x);
  V p = set1(-1382.0f / 155925.0f);
  p = fma(p, x2, set1(62.0f / 2835.0f));
  p = fma(p, x2, set1(-17.0f / 315.0f));
  p = fma(p, x2, set1(2.0f / 15.0f));
  p = fma(p, x2, set1(-1.0f / 3.0f));
  p = fma(p, x2, set1(1.0f));
  return select_below(ax, 0.4f, mul(p, x), copysign(big, x));
}

// o[i] = f(a[i]) over f32 arrays.
template <class F>
inline void map(float* o, const float* a, int64_t n, F f) {
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) store(o + i, f(load(a + i)));
  if (i < n) {
    float in[kLanes] = {}, out[kLanes];
    for (int64_t t = i; t < n; ++t) in[t - i] = a[t];
    store(out, f(load(in)));
    for (int64_t t = i; t < n; ++t) o[t] = out[t - i];
  }
}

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

inline void prefetch(const char* p) {
#if defined(__AVX2__) || defined(__AVX512F__)
  _mm_prefetch(p, _MM_HINT_T0);
#else
  (void)p;
#endif
}

// out[i] = the sum of the lanes of the i-th vector.
inline void hsum4(V a, V b, V c, V d, float* out) {
#if defined(__AVX512F__)
  auto half = [](V x) {
    return _mm256_add_ps(_mm512_castps512_ps256(x), _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(x), 1)));
  };
  __m256 h = _mm256_hadd_ps(_mm256_hadd_ps(half(a), half(b)), _mm256_hadd_ps(half(c), half(d)));
  _mm_storeu_ps(out, _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1)));
#elif defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
  // The same additions, in the same order, as hsum on each vector.
  auto half = [](V x) { return _mm_add_ps(_mm256_castps256_ps128(x), _mm256_extractf128_ps(x, 1)); };
  _mm_storeu_ps(out, _mm_hadd_ps(_mm_hadd_ps(half(a), half(b)), _mm_hadd_ps(half(c), half(d))));
#else
  out[0] = a.x, out[1] = b.x, out[2] = c.x, out[3] = d.x;
#endif
}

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

// x[i] = exp(x[i] - shift); returns the sum of the results.
inline float exp_shifted_sum(float* x, int64_t n, float shift) {
  V s = set1(shift), acc = zero();
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    V e = exp(sub(load(x + i), s));
    store(x + i, e);
    acc = add(acc, e);
  }
  float total = hsum(acc);
  if (i < n) {
    map(x + i, x + i, n - i, [&](V v) { return exp(sub(v, s)); });
    for (; i < n; ++i) total += x[i];
  }
  return total;
}

// y[i] *= alpha
inline void scale(float* y, float alpha, int64_t n) {
  for (int64_t i = 0; i < n; ++i) y[i] *= alpha;
}

}  // namespace tessel::tcr::detail::vec
