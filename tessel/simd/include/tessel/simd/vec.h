#pragma once
// A thin SIMD vector of f32 lanes, its u32 twin and a lane mask (AVX-512, AVX2 or scalar, as the
// translation unit is built: -march=native, or a width's own flags), so that a hot loop is written
// once and built at each width. Everything sits in an inline namespace named for the width
// (TESSEL_SIMD_WIDTH), so programs that hold several widths keep their symbols apart.
//
// Lane order follows the registers (lane 0 lowest); "quads" are the runs of four lanes that the
// in-lane permutes stay within.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#if defined(__AVX512F__) || defined(__AVX2__)
#include <immintrin.h>
#endif

#if defined(__AVX512F__)
#define TESSEL_SIMD_WIDTH avx512
#define TESSEL_SIMD_LANES 16
#elif defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
#define TESSEL_SIMD_WIDTH avx2
#define TESSEL_SIMD_LANES 8
#else
#define TESSEL_SIMD_WIDTH scalar
#define TESSEL_SIMD_LANES 1
#endif

namespace tessel::simd {
inline namespace TESSEL_SIMD_WIDTH {

#if TESSEL_SIMD_LANES == 16
using V = __m512;
using VU = __m512i;
using Mask = __mmask16;
constexpr int kLanes = 16;
inline V zero() { return _mm512_setzero_ps(); }
inline V set1(float x) { return _mm512_set1_ps(x); }
inline V load(const float* p) { return _mm512_loadu_ps(p); }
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

// u32 lanes.
inline VU load_u32(const uint32_t* p) { return _mm512_loadu_si512(p); }
// kLanes signed bytes as f32 lanes.
inline V load_i8(const int8_t* p) {
  return _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}
inline VU load_u32_n(const uint32_t* p, int64_t n) {
  return _mm512_maskz_loadu_epi32(static_cast<__mmask16>((1u << n) - 1), p);
}
inline VU set1_u32(uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
// Each lane shifted right by count bits.
inline VU shift_right(VU a, uint32_t count) { return _mm512_srlv_epi32(a, set1_u32(count)); }
// Lane i shifted right by the bits at i % 4 in the quad's counts.
inline VU shift_right_by_quad(VU a, uint32_t c0, uint32_t c1, uint32_t c2, uint32_t c3) {
  return _mm512_srlv_epi32(a, _mm512_set_epi32(c3, c2, c1, c0, c3, c2, c1, c0, c3, c2, c1, c0, c3, c2, c1, c0));
}
// The four values repeated through every quad.
inline V set_quad(float v0, float v1, float v2, float v3) {
  return _mm512_set_ps(v3, v2, v1, v0, v3, v2, v1, v0, v3, v2, v1, v0, v3, v2, v1, v0);
}
// p[i] in all four lanes of quad i (kLanes / 4 values read).
inline VU spread_quads(const uint32_t* p) {
  const __m512i spread = _mm512_set_epi32(3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0);
  return _mm512_permutexvar_epi32(spread, _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}
inline V spread_quads(const float* p) {
  const __m512i spread = _mm512_set_epi32(3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0);
  return _mm512_permutexvar_ps(spread, _mm512_castps128_ps512(_mm_loadu_ps(p)));
}
// Within each quad, lane m takes lane m ^ X of the quad (X in 1..3).
template <int X>
inline V swap_in_quads(V a) {
  return _mm512_permute_ps(a, _MM_SHUFFLE(3 ^ X, 2 ^ X, 1 ^ X, 0 ^ X));
}

// Lane masks: which lanes of a are not zero (NaN counts as not zero).
inline Mask nonzero(V a) { return _mm512_cmp_ps_mask(a, _mm512_setzero_ps(), _CMP_NEQ_UQ); }
// a + b on the lanes of m, a elsewhere; likewise a - b.
inline V add_where(Mask m, V a, V b) { return _mm512_mask_add_ps(a, m, a, b); }
inline V sub_where(Mask m, V a, V b) { return _mm512_mask_sub_ps(a, m, a, b); }

// Lane i of the result is the sum of the lanes of v[i] (kLanes vectors): one transposing tree of
// adds gives every total, where reducing each alone costs a whole tree per vector.
inline V lane_sums(const V* v) {
  __m512 x[8], y[4];
  for (int i = 0; i < 8; ++i) x[i] = _mm512_add_ps(_mm512_unpacklo_ps(v[2 * i], v[2 * i + 1]), _mm512_unpackhi_ps(v[2 * i], v[2 * i + 1]));
  for (int i = 0; i < 4; ++i) {
    const __m512d a = _mm512_castps_pd(x[2 * i]), b = _mm512_castps_pd(x[2 * i + 1]);
    y[i] = _mm512_add_ps(_mm512_castpd_ps(_mm512_unpacklo_pd(a, b)), _mm512_castpd_ps(_mm512_unpackhi_pd(a, b)));
  }
  const __m512 a01 = _mm512_add_ps(_mm512_shuffle_f32x4(y[0], y[1], 0x88), _mm512_shuffle_f32x4(y[0], y[1], 0xDD));
  const __m512 a23 = _mm512_add_ps(_mm512_shuffle_f32x4(y[2], y[3], 0x88), _mm512_shuffle_f32x4(y[2], y[3], 0xDD));
  return _mm512_add_ps(_mm512_shuffle_f32x4(a01, a23, 0x88), _mm512_shuffle_f32x4(a01, a23, 0xDD));
}

// Up to sixteen f32 entries for per-lane lookups by the low four bits of an index.
struct Table16 {
  __m512 entries;
};
inline Table16 table16(const float* t) { return {_mm512_loadu_ps(t)}; }
// Entry (idx & (2^B - 1)) of each lane (B 3 or 4). For B = 3 the table holds its eight entries
// twice (table16_of repeats them), so bit 3 of an index needs no masking off.
template <int B>
inline V lookup(const Table16& t, VU idx) {
  return _mm512_permutexvar_ps(idx, t.entries);
}
#elif TESSEL_SIMD_LANES == 8
using V = __m256;
using VU = __m256i;
using Mask = __m256;
constexpr int kLanes = 8;
inline V zero() { return _mm256_setzero_ps(); }
inline V set1(float x) { return _mm256_set1_ps(x); }
inline V load(const float* p) { return _mm256_loadu_ps(p); }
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

inline VU load_u32(const uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline V load_i8(const int8_t* p) {
  return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}
inline VU load_u32_n(const uint32_t* p, int64_t n) { return _mm256_maskload_epi32(reinterpret_cast<const int*>(p), lane_mask(n)); }
inline VU set1_u32(uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
inline VU shift_right(VU a, uint32_t count) { return _mm256_srlv_epi32(a, set1_u32(count)); }
inline VU shift_right_by_quad(VU a, uint32_t c0, uint32_t c1, uint32_t c2, uint32_t c3) {
  return _mm256_srlv_epi32(a, _mm256_setr_epi32(c0, c1, c2, c3, c0, c1, c2, c3));
}
inline V set_quad(float v0, float v1, float v2, float v3) { return _mm256_setr_ps(v0, v1, v2, v3, v0, v1, v2, v3); }
inline VU spread_quads(const uint32_t* p) {
  const __m256i spread = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
  return _mm256_permutevar8x32_epi32(_mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))),
                                     spread);
}
inline V spread_quads(const float* p) {
  const __m256i spread = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
  return _mm256_permutevar8x32_ps(
      _mm256_castps128_ps256(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)))), spread);
}
template <int X>
inline V swap_in_quads(V a) {
  return _mm256_permute_ps(a, _MM_SHUFFLE(3 ^ X, 2 ^ X, 1 ^ X, 0 ^ X));
}

inline Mask nonzero(V a) { return _mm256_cmp_ps(a, _mm256_setzero_ps(), _CMP_NEQ_UQ); }
inline V add_where(Mask m, V a, V b) { return _mm256_blendv_ps(a, _mm256_add_ps(a, b), m); }
inline V sub_where(Mask m, V a, V b) { return _mm256_blendv_ps(a, _mm256_sub_ps(a, b), m); }

inline V lane_sums(const V* v) {
  const __m256 a = _mm256_hadd_ps(_mm256_hadd_ps(v[0], v[1]), _mm256_hadd_ps(v[2], v[3]));
  const __m256 b = _mm256_hadd_ps(_mm256_hadd_ps(v[4], v[5]), _mm256_hadd_ps(v[6], v[7]));
  return _mm256_add_ps(_mm256_permute2f128_ps(a, b, 0x20), _mm256_permute2f128_ps(a, b, 0x31));
}

// The first and second eight entries in two registers.
struct Table16 {
  __m256 lo, hi;
};
inline Table16 table16(const float* t) { return {_mm256_loadu_ps(t), _mm256_loadu_ps(t + 8)}; }
// A permute reads an index's low three bits, so a 3-bit code needs no masking off of its
// neighbours above it; a 4-bit one takes its half by bit 3, moved into the sign for the blend.
template <int B>
inline V lookup(const Table16& t, VU idx) {
  if constexpr (B == 3) {
    return _mm256_permutevar8x32_ps(t.lo, idx);
  } else {
    return _mm256_blendv_ps(_mm256_permutevar8x32_ps(t.lo, idx), _mm256_permutevar8x32_ps(t.hi, idx),
                            _mm256_castsi256_ps(_mm256_slli_epi32(idx, 28)));
  }
}
#else
struct V { float x; };
struct VU { uint32_t x; };
using Mask = bool;
constexpr int kLanes = 1;
inline V zero() { return {0.0f}; }
inline V set1(float x) { return {x}; }
inline V load(const float* p) { return {*p}; }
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

inline VU load_u32(const uint32_t* p) { return {*p}; }
inline V load_i8(const int8_t* p) { return {static_cast<float>(*p)}; }
inline VU load_u32_n(const uint32_t* p, int64_t n) { return {n > 0 ? *p : 0u}; }
inline V lane_sums(const V* v) { return v[0]; }
inline VU set1_u32(uint32_t x) { return {x}; }
inline VU shift_right(VU a, uint32_t count) { return {a.x >> count}; }
inline Mask nonzero(V a) { return !(a.x == 0.0f); }
inline V add_where(Mask m, V a, V b) { return m ? add(a, b) : a; }
inline V sub_where(Mask m, V a, V b) { return m ? sub(a, b) : a; }

struct Table16 {
  float entries[16];
};
inline Table16 table16(const float* t) {
  Table16 out;
  for (int i = 0; i < 16; ++i) out.entries[i] = t[i];
  return out;
}
template <int B>
inline V lookup(const Table16& t, VU idx) {
  return {t.entries[idx.x & ((1u << B) - 1)]};
}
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

// A table of up to sixteen entries for lookup<B>: a 3-bit table's eight entries stand twice.
inline Table16 table16_of(std::span<const float> entries) {
  alignas(64) float table[16] = {};
  if (!entries.empty())
    for (size_t i = 0; i < 16; ++i) table[i] = entries[i % entries.size()];
  return table16(table);
}

inline void prefetch(const char* p) {
#if TESSEL_SIMD_LANES > 1
  _mm_prefetch(p, _MM_HINT_T0);
#else
  (void)p;
#endif
}

// out[i] = the sum of the lanes of the i-th vector.
inline void hsum4(V a, V b, V c, V d, float* out) {
#if TESSEL_SIMD_LANES == 16
  auto half = [](V x) {
    return _mm256_add_ps(_mm512_castps512_ps256(x), _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(x), 1)));
  };
  __m256 h = _mm256_hadd_ps(_mm256_hadd_ps(half(a), half(b)), _mm256_hadd_ps(half(c), half(d)));
  _mm_storeu_ps(out, _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1)));
#elif TESSEL_SIMD_LANES == 8
  // The same additions, in the same order, as hsum on each vector.
  auto half = [](V x) { return _mm_add_ps(_mm256_castps256_ps128(x), _mm256_extractf128_ps(x, 1)); };
  _mm_storeu_ps(out, _mm_hadd_ps(_mm_hadd_ps(half(a), half(b)), _mm_hadd_ps(half(c), half(d))));
#else
  out[0] = a.x, out[1] = b.x, out[2] = c.x, out[3] = d.x;
#endif
}

}  // namespace TESSEL_SIMD_WIDTH
}  // namespace tessel::simd
