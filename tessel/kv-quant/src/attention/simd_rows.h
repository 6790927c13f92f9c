#pragma once
// Row primitives of the attention kernels over packed caches: a query against one q8 key row,
// and a weighted add of one decoded value row (turbo4 codebook or affine) into an accumulator.
// AVX2 with FMA where the build has it, plain loops otherwise; both give the same sums up to
// rounding order.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "code_stream.h"
#include "simd_rows512.h"

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#define TESSEL_ATTN_AVX2 1
#endif

namespace tessel::kv_quant::attn_rows {

#ifdef TESSEL_ATTN_AVX2
inline float hsum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}

// Eight 4-bit fields of one word as eight int32 lanes, lowest field first.
inline __m256i nibbles(uint32_t word) {
  const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
  return _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(word)), shifts),
                          _mm256_set1_epi32(0xF));
}
#endif

// Σ_d q[d] · code[d] · scale[d / 128] over d signed 8-bit codes (d a multiple of 128).
inline float dot_q8(const float* q, const int8_t* codes, const float* scales, int32_t d) {
  float total = 0.0f;
  for (int32_t g = 0; g < d; g += 128) {
#ifdef TESSEL_ATTN_AVX2
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    for (int32_t i = g; i < g + 128; i += 16) {
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + i));
      const __m256 k0 = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(c));
      const __m256 k1 = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(c, 8)));
      acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i), k0, acc0);
      acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i + 8), k1, acc1);
    }
    total += hsum(_mm256_add_ps(acc0, acc1)) * scales[g / 128];
#else
    float s = 0.0f;
    for (int32_t i = g; i < g + 128; ++i) s += q[i] * static_cast<float>(codes[i]);
    total += s * scales[g / 128];
#endif
  }
  return total;
}

#ifdef TESSEL_ATTN_AVX2
// NQ query rows against one q8 row, the accumulators in registers.
template <int NQ>
inline void dot_q8_fixed(const float* const* qs, const int8_t* codes, const float* scales, int32_t d, float* out) {
  float total[NQ] = {};
  for (int32_t g = 0; g < d; g += 128) {
    __m256 acc0[NQ], acc1[NQ];
    for (int r = 0; r < NQ; ++r) acc0[r] = acc1[r] = _mm256_setzero_ps();
    for (int32_t i = g; i < g + 128; i += 16) {
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + i));
      const __m256 k0 = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(c));
      const __m256 k1 = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(c, 8)));
      for (int r = 0; r < NQ; ++r) {
        acc0[r] = _mm256_fmadd_ps(_mm256_loadu_ps(qs[r] + i), k0, acc0[r]);
        acc1[r] = _mm256_fmadd_ps(_mm256_loadu_ps(qs[r] + i + 8), k1, acc1[r]);
      }
    }
    for (int r = 0; r < NQ; ++r) total[r] += hsum(_mm256_add_ps(acc0[r], acc1[r])) * scales[g / 128];
  }
  for (int r = 0; r < NQ; ++r) out[r] = total[r];
}
#endif

#ifdef TESSEL_ATTN_AVX2
// Lane k: the sum of the lanes of a[k], for eight vectors.
inline __m256 lane_sums8(const __m256 (&a)[8]) {
  __m256 b[4], c[2];
  for (int i = 0; i < 4; ++i)
    b[i] = _mm256_add_ps(_mm256_unpacklo_ps(a[2 * i], a[2 * i + 1]), _mm256_unpackhi_ps(a[2 * i], a[2 * i + 1]));
  for (int j = 0; j < 2; ++j) {
    const __m256d x = _mm256_castps_pd(b[2 * j]), y = _mm256_castps_pd(b[2 * j + 1]);
    c[j] = _mm256_add_ps(_mm256_castpd_ps(_mm256_unpacklo_pd(x, y)), _mm256_castpd_ps(_mm256_unpackhi_pd(x, y)));
  }
  // Each 128-bit half of c[j] holds keys 4j..4j+3 over half of the lanes.
  return _mm256_add_ps(_mm256_permute2f128_ps(c[0], c[1], 0x20), _mm256_permute2f128_ps(c[0], c[1], 0x31));
}

// NQ query rows against eight consecutive q8 rows (codes d apart, scales d / 128 apart):
// out[r][k] as dot_q8_fixed gives it up to rounding, the eight horizontal sums done together.
// A few keys go through each group together, so each load of a query's eight values serves all
// of them and the sums of the keys run as independent chains.
template <int NQ>
inline void dot_q8_keys8(const float* const* qs, const int8_t* codes, const float* scales, int32_t d,
                         float* const* out) {
  constexpr int kTogether = NQ <= 2 ? 4 : 2;
  __m256 total[NQ];
  for (int r = 0; r < NQ; ++r) total[r] = _mm256_setzero_ps();
  for (int32_t g = 0; g < d; g += 128) {
    __m256 acc[NQ][8];
    alignas(32) float s[8];
    for (int k0 = 0; k0 < 8; k0 += kTogether) {
      __m256 a[NQ][kTogether];
      for (int r = 0; r < NQ; ++r)
        for (int j = 0; j < kTogether; ++j) a[r][j] = _mm256_setzero_ps();
      const int8_t* row = codes + int64_t(k0) * d + g;
      for (int32_t i = 0; i < 128; i += 8) {
        __m256 key[kTogether];
        for (int j = 0; j < kTogether; ++j)
          key[j] = _mm256_cvtepi32_ps(
              _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + int64_t(j) * d + i))));
        for (int r = 0; r < NQ; ++r) {
          __m256 q = _mm256_loadu_ps(qs[r] + g + i);
          // Held in a register: left to itself the compiler folds the load into every
          // multiply-add, and the loads then keep the load ports as busy as the sums keep
          // the vector pipes.
          asm("" : "+x"(q));
          for (int j = 0; j < kTogether; ++j) a[r][j] = _mm256_fmadd_ps(q, key[j], a[r][j]);
        }
      }
      for (int r = 0; r < NQ; ++r)
        for (int j = 0; j < kTogether; ++j) acc[r][k0 + j] = a[r][j];
    }
    for (int k = 0; k < 8; ++k) s[k] = scales[int64_t(k) * (d / 128) + g / 128];
    const __m256 sv = _mm256_load_ps(s);
    for (int r = 0; r < NQ; ++r) total[r] = _mm256_fmadd_ps(lane_sums8(acc[r]), sv, total[r]);
  }
  for (int r = 0; r < NQ; ++r) _mm256_storeu_ps(out[r], total[r]);
}

// The turbo4 codebook as its four byte planes, each in both 128-bit halves, for byte-shuffle
// lookups of 4-bit codes.
struct Turbo4Planes {
  __m256i plane[4];
  explicit Turbo4Planes(const float* cb) {
    alignas(16) uint8_t bytes[4][16];
    for (int e = 0; e < 16; ++e) {
      uint32_t bits;
      __builtin_memcpy(&bits, cb + e, 4);
      for (int b = 0; b < 4; ++b) bytes[b][e] = static_cast<uint8_t>(bits >> (8 * b));
    }
    for (int b = 0; b < 4; ++b)
      plane[b] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(bytes[b])));
  }
};

// The codebook entries of W (16 or 32) dimensions of 4-bit codes (W / 2 bytes, lowest nibble
// first): v[j] holds dimensions 8j..8j+7 in the order 0, 2, 4, 6, 1, 3, 5, 7, as the low and
// high nibbles of a byte land in the low and high halves of the vector. Byte shuffles take a
// third of the instructions of one permute per half of the codebook.
template <int W>
inline void turbo4_lookup(const uint8_t* bytes, const Turbo4Planes& t, __m256 (&v)[W / 8]) {
  static_assert(W == 16 || W == 32);
  const __m256i x = W == 32 ? _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)))
                            : _mm256_broadcastq_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes)));
  const __m256i idx =
      _mm256_and_si256(_mm256_srlv_epi32(x, _mm256_setr_epi32(0, 0, 0, 0, 4, 4, 4, 4)), _mm256_set1_epi8(0x0F));
  const __m256i b0 = _mm256_shuffle_epi8(t.plane[0], idx), b1 = _mm256_shuffle_epi8(t.plane[1], idx);
  const __m256i b2 = _mm256_shuffle_epi8(t.plane[2], idx), b3 = _mm256_shuffle_epi8(t.plane[3], idx);
  const __m256i lo01 = _mm256_unpacklo_epi8(b0, b1), lo23 = _mm256_unpacklo_epi8(b2, b3);
  v[0] = _mm256_castsi256_ps(_mm256_unpacklo_epi16(lo01, lo23));
  v[1] = _mm256_castsi256_ps(_mm256_unpackhi_epi16(lo01, lo23));
  if constexpr (W == 32) {
    const __m256i hi01 = _mm256_unpackhi_epi8(b0, b1), hi23 = _mm256_unpackhi_epi8(b2, b3);
    v[2] = _mm256_castsi256_ps(_mm256_unpacklo_epi16(hi01, hi23));
    v[3] = _mm256_castsi256_ps(_mm256_unpackhi_epi16(hi01, hi23));
  }
}

// Eight dimensions from the order turbo4_lookup gives them in, and back.
inline __m256 to_lookup_order(__m256 x) {
  return _mm256_permutevar8x32_ps(x, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
}
inline __m256 from_lookup_order(__m256 x) {
  return _mm256_permutevar8x32_ps(x, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// NQ query rows against eight consecutive turbo4 rows (codes d / 2 bytes apart, a scale per 32
// dimensions, d / 32 apart, d at most 256): out[r][k] = Σ_g scale_g Σ_{d in g} q_r[d] ·
// cb[code[d]], equal to the dot with the decoded row up to rounding. The query is taken in the
// order the codes look up in.
template <int NQ>
inline void dot_turbo4_keys8(const float* const* qs, const uint8_t* codes, const float* scales,
                             const Turbo4Planes& book, int32_t d, float* const* out) {
  const int32_t groups = d / 32;
  alignas(32) float q[NQ][256];
  for (int r = 0; r < NQ; ++r)
    for (int32_t i = 0; i < d; i += 8) _mm256_store_ps(q[r] + i, to_lookup_order(_mm256_loadu_ps(qs[r] + i)));
  __m256 acc[NQ][8];
  for (int k = 0; k < 8; ++k) {
    const uint8_t* row = codes + int64_t(k) * (d / 2);
    __m256 a[NQ];
    for (int r = 0; r < NQ; ++r) a[r] = _mm256_setzero_ps();
    for (int32_t g = 0; g < groups; ++g) {
      __m256 v[4];
      turbo4_lookup<32>(row + 16 * g, book, v);
      const __m256 s = _mm256_set1_ps(scales[int64_t(k) * groups + g]);
      for (int r = 0; r < NQ; ++r) {
        const float* qg = q[r] + 32 * g;
        __m256 t = _mm256_mul_ps(v[0], _mm256_load_ps(qg));
        t = _mm256_fmadd_ps(v[1], _mm256_load_ps(qg + 8), t);
        t = _mm256_fmadd_ps(v[2], _mm256_load_ps(qg + 16), t);
        t = _mm256_fmadd_ps(v[3], _mm256_load_ps(qg + 24), t);
        a[r] = _mm256_fmadd_ps(t, s, a[r]);
      }
    }
    for (int r = 0; r < NQ; ++r) acc[r][k] = a[r];
  }
  for (int r = 0; r < NQ; ++r) _mm256_storeu_ps(out[r], lane_sums8(acc[r]));
}

// Sixteen keys as two runs of eight: form(half, outs) for the keys 8 * half on, outs their dots.
template <class Form>
inline void by_halves(int32_t nq, float* const* dots, Form form) {
  float* outs[4];
  for (int half = 0; half < 2; ++half) {
    for (int32_t r = 0; r < nq; ++r) outs[r] = dots[r] + 8 * half;
    form(half, outs);
  }
}
#endif

// Σ_d q_r[d] · code[d] · scale[d / 128] for nq query rows at once (the codes converted once).
inline void dot_q8_rows(const float* const* qs, int32_t nq, const int8_t* codes, const float* scales, int32_t d,
                        float* out) {
#ifdef TESSEL_ATTN_AVX512
  switch (nq) {
    case 1: return dot_q8_512<1>(qs, codes, scales, d, out);
    case 2: return dot_q8_512<2>(qs, codes, scales, d, out);
    case 3: return dot_q8_512<3>(qs, codes, scales, d, out);
    case 4: return dot_q8_512<4>(qs, codes, scales, d, out);
    default: break;
  }
#endif
#ifdef TESSEL_ATTN_AVX2
  switch (nq) {
    case 1: return dot_q8_fixed<1>(qs, codes, scales, d, out);
    case 2: return dot_q8_fixed<2>(qs, codes, scales, d, out);
    case 3: return dot_q8_fixed<3>(qs, codes, scales, d, out);
    case 4: return dot_q8_fixed<4>(qs, codes, scales, d, out);
    default: break;
  }
#endif
  for (int32_t r = 0; r < nq; ++r) out[r] = dot_q8(qs[r], codes, scales, d);
}

// dots[r][k] = Σ_d q_r[d] · code_k[d] · scale_k[d / 128] for sixteen consecutive q8 rows (codes
// d apart, scales d / 128 apart); false, with nothing written, where the build has no form for
// it (the caller then takes the rows one at a time).
inline bool dot_q8_keys(const float* const* qs, int32_t nq, const int8_t* codes, const float* scales, int32_t d,
                        float* const* dots) {
#ifdef TESSEL_ATTN_AVX512
  switch (nq) {
    case 1: dot_q8_keys16<1>(qs, codes, scales, d, dots); return true;
    case 2: dot_q8_keys16<2>(qs, codes, scales, d, dots); return true;
    case 3: dot_q8_keys16<3>(qs, codes, scales, d, dots); return true;
    case 4: dot_q8_keys16<4>(qs, codes, scales, d, dots); return true;
    default: return false;
  }
#elif defined(TESSEL_ATTN_AVX2)
  if (nq < 1 || nq > 4) return false;
  by_halves(nq, dots, [&](int half, float* const* outs) {
    const int8_t* c = codes + int64_t(8 * half) * d;
    const float* s = scales + 8 * half * (d / 128);
    switch (nq) {
      case 1: return dot_q8_keys8<1>(qs, c, s, d, outs);
      case 2: return dot_q8_keys8<2>(qs, c, s, d, outs);
      case 3: return dot_q8_keys8<3>(qs, c, s, d, outs);
      default: return dot_q8_keys8<4>(qs, c, s, d, outs);
    }
  });
  return true;
#else
  (void)qs, (void)nq, (void)codes, (void)scales, (void)d, (void)dots;
  return false;
#endif
}

// dots[r][k] = the dot of q_r with decoded turbo4 row k, for sixteen consecutive rows (codes
// d / 2 bytes apart, scales d / 32 apart, d at most 256); false, with nothing written, where the
// build has no form for it.
inline bool dot_turbo4_keys(const float* const* qs, int32_t nq, const uint8_t* codes, const float* scales,
                            const float* cb, int32_t d, float* const* dots) {
#ifdef TESSEL_ATTN_AVX512
  if (d % 32 != 0 || d > 256) return false;
  switch (nq) {
    case 1: dot_turbo4_keys16<1>(qs, codes, scales, cb, d, dots); return true;
    case 2: dot_turbo4_keys16<2>(qs, codes, scales, cb, d, dots); return true;
    case 3: dot_turbo4_keys16<3>(qs, codes, scales, cb, d, dots); return true;
    case 4: dot_turbo4_keys16<4>(qs, codes, scales, cb, d, dots); return true;
    default: return false;
  }
#elif defined(TESSEL_ATTN_AVX2)
  if (d % 32 != 0 || d > 256 || nq < 1 || nq > 4) return false;
  const Turbo4Planes book(cb);
  by_halves(nq, dots, [&](int half, float* const* outs) {
    const uint8_t* c = codes + int64_t(8 * half) * (d / 2);
    const float* s = scales + 8 * half * (d / 32);
    switch (nq) {
      case 1: return dot_turbo4_keys8<1>(qs, c, s, book, d, outs);
      case 2: return dot_turbo4_keys8<2>(qs, c, s, book, d, outs);
      case 3: return dot_turbo4_keys8<3>(qs, c, s, book, d, outs);
      default: return dot_turbo4_keys8<4>(qs, c, s, book, d, outs);
    }
  });
  return true;
#else
  (void)qs, (void)nq, (void)codes, (void)scales, (void)cb, (void)d, (void)dots;
  return false;
#endif
}

// values[d] = cb[nibble d] · scale[d / 32]: one turbo4 row decoded.
inline void decode_turbo4(const uint32_t* words, const float* scales, const float* cb, int32_t d, float* values) {
#ifdef TESSEL_ATTN_AVX2
  const __m256 lo = _mm256_loadu_ps(cb), hi = _mm256_loadu_ps(cb + 8);
  for (int32_t i = 0; i < d; i += 8) {
    const __m256i idx = nibbles(words[i / 8]);
    const __m256 hi_lane = _mm256_castsi256_ps(_mm256_slli_epi32(idx, 28));
    const __m256 value = _mm256_blendv_ps(_mm256_permutevar8x32_ps(lo, idx), _mm256_permutevar8x32_ps(hi, idx), hi_lane);
    _mm256_storeu_ps(values + i, _mm256_mul_ps(value, _mm256_set1_ps(scales[i / 32])));
  }
#else
  for (int32_t i = 0; i < d; ++i) values[i] = scales[i / 32] * cb[(words[i / 8] >> (4 * (i % 8))) & 0xF];
#endif
}

// o[d] += w · x[d].
inline void axpy(float* o, const float* x, float w, int32_t d) {
  for (int32_t i = 0; i < d; ++i) o[i] += w * x[i];
}

// e[i] = exp(x[i]) for n values (n a multiple of 8 where the SIMD form runs; -inf gives 0). The
// SIMD form is a degree-6 polynomial after range reduction, within 2 ulp of std::exp.
inline void exp_rows(const float* x, float* e, int32_t n) {
  int32_t i = 0;
#ifdef TESSEL_ATTN_AVX2
  const __m256 log2e = _mm256_set1_ps(1.44269504088896341f), ln2_hi = _mm256_set1_ps(0.693359375f),
               ln2_lo = _mm256_set1_ps(-2.12194440e-4f), lo_clamp = _mm256_set1_ps(-87.3f),
               hi_clamp = _mm256_set1_ps(88.3f), one = _mm256_set1_ps(1.0f);
  for (; i + 8 <= n; i += 8) {
    const __m256 in = _mm256_loadu_ps(x + i);
    const __m256 v = _mm256_min_ps(_mm256_max_ps(in, lo_clamp), hi_clamp);
    const __m256 k = _mm256_round_ps(_mm256_mul_ps(v, log2e), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(k, ln2_hi, v);
    r = _mm256_fnmadd_ps(k, ln2_lo, r);
    __m256 p = _mm256_set1_ps(1.9875691500e-4f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
    p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, one));
    const __m256i bits = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(k), _mm256_set1_epi32(127)), 23);
    __m256 out = _mm256_mul_ps(p, _mm256_castsi256_ps(bits));
    // Below the clamp the true value is 0 (or a denormal that softmax weights cannot use).
    out = _mm256_and_ps(out, _mm256_cmp_ps(in, lo_clamp, _CMP_GE_OQ));
    _mm256_storeu_ps(e + i, out);
  }
#endif
  for (; i < n; ++i) e[i] = std::exp(x[i]);
}

// to[0..16) = from[0..16) + 0 (a score with no mask), and the larger of `top` and their maximum,
// NaN scores passed over as std::max passes them.
inline float copy_max16(const float* from, float* to, float top) {
#ifdef TESSEL_ATTN_AVX2
  const __m256 zero = _mm256_setzero_ps();
  const __m256 a = _mm256_add_ps(_mm256_loadu_ps(from), zero), b = _mm256_add_ps(_mm256_loadu_ps(from + 8), zero);
  _mm256_storeu_ps(to, a);
  _mm256_storeu_ps(to + 8, b);
  // max_ps answers its second operand where either is NaN.
  __m256 m = _mm256_max_ps(a, _mm256_set1_ps(top));
  m = _mm256_max_ps(b, m);
  __m128 h = _mm_max_ps(_mm256_extractf128_ps(m, 1), _mm256_castps256_ps128(m));
  h = _mm_max_ps(_mm_movehl_ps(h, h), h);
  h = _mm_max_ss(_mm_movehdup_ps(h), h);
  return _mm_cvtss_f32(h);
#else
  for (int i = 0; i < 16; ++i) {
    to[i] = from[i] + 0.0f;
    top = std::max(top, to[i]);
  }
  return top;
#endif
}

// Σ x[0..n), in eight partial sums where the build has the vectors for them.
inline float sum_row(const float* x, int32_t n) {
  int32_t i = 0;
  float total = 0.0f;
#ifdef TESSEL_ATTN_AVX2
  __m256 acc = _mm256_setzero_ps();
  for (; i + 8 <= n; i += 8) acc = _mm256_add_ps(acc, _mm256_loadu_ps(x + i));
  total = hsum(acc);
#endif
  for (; i < n; ++i) total += x[i];
  return total;
}

// o[d] += w · cb[nibble d] · scale[d / 32] over d 4-bit codes, eight to a word (d a multiple of 32).
inline void add_turbo4(float* o, const uint32_t* words, const float* scales, const float* cb, float w, int32_t d) {
#ifdef TESSEL_ATTN_AVX2
  const __m256 lo = _mm256_loadu_ps(cb), hi = _mm256_loadu_ps(cb + 8);
  for (int32_t i = 0; i < d; i += 8) {
    const __m256i idx = nibbles(words[i / 8]);
    const __m256 hi_lane = _mm256_castsi256_ps(_mm256_slli_epi32(idx, 28));
    const __m256 value = _mm256_blendv_ps(_mm256_permutevar8x32_ps(lo, idx), _mm256_permutevar8x32_ps(hi, idx), hi_lane);
    const __m256 ws = _mm256_set1_ps(w * scales[i / 32]);
    _mm256_storeu_ps(o + i, _mm256_fmadd_ps(value, ws, _mm256_loadu_ps(o + i)));
  }
#else
  for (int32_t i = 0; i < d; ++i) o[i] += w * scales[i / 32] * cb[(words[i / 8] >> (4 * (i % 8))) & 0xF];
#endif
}

// Code i of a row of `bits`-bit codes packed as a bit stream, lowest code first.
inline uint32_t stream_code(const uint32_t* words, int32_t i, int32_t bits) {
  return code_in_stream(reinterpret_cast<const uint8_t*>(words), i, bits);
}

// o[d] += w · (scale · code + bias) over one affine row of 3-, 4- or 8-bit codes; the scale and
// bias of element i are at i / group.
inline void add_affine(float* o, const uint32_t* words, const float* scales, const float* biases, int32_t group,
                       int32_t bits, float w, int32_t d) {
  for (int32_t g0 = 0; g0 < d; g0 += group) {
    const float ws = w * scales[g0 / group], wb = w * biases[g0 / group];
    if (bits == 3) {
      for (int32_t i = g0; i < g0 + group; ++i) o[i] += ws * static_cast<float>(stream_code(words, i, bits)) + wb;
      continue;
    }
#ifdef TESSEL_ATTN_AVX2
    const __m256 vs = _mm256_set1_ps(ws), vb = _mm256_set1_ps(wb);
    for (int32_t i = g0; i < g0 + group; i += 8) {
      __m256i codes;
      if (bits == 4) {
        codes = nibbles(words[i / 8]);
      } else {
        codes = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(
            reinterpret_cast<const uint8_t*>(words) + i)));
      }
      const __m256 c = _mm256_cvtepi32_ps(codes);
      _mm256_storeu_ps(o + i, _mm256_add_ps(_mm256_loadu_ps(o + i), _mm256_fmadd_ps(c, vs, vb)));
    }
#else
    const int32_t per_word = 32 / bits;
    const uint32_t mask = (1u << bits) - 1;
    for (int32_t i = g0; i < g0 + group; ++i) {
      const uint32_t code = (words[i / per_word] >> ((i % per_word) * bits)) & mask;
      o[i] += ws * static_cast<float>(code) + wb;
    }
#endif
  }
}


// Weighted sums of value rows over a run of positions, 32 dimensions at a time with the sums in
// registers: o_r[d] += Σ_t w_r[t] · value[t][d] for NR weight rows. Each 32-wide tile lies in
// one scale group (turbo4 groups are 32 wide; affine groups must be a multiple of 32).
#ifdef TESSEL_ATTN_AVX2
// Positions per run of the weighted sums: a run's code rows, its kept positions and their
// weights stay in the first-level cache across the run's tiles (a whole piece of a long row
// read tile by tile went back to the second level for every tile after the first).
constexpr int32_t kRunPositions = 64;

// One run's positions that some row weighs and their weights per scale group: kept[k] the k-th
// such position, ws[r][k * groups + g] row r's weight of it times its group-g scale.
template <int NR>
struct KeptRun {
  static constexpr int kMaxGroups = 8;  // groups of 32 or more in rows of at most 256
  int32_t kept[kRunPositions];
  alignas(32) float ws[NR][kRunPositions * kMaxGroups];
  int32_t count;

  // Appends position i, weighed p[r] by row r, with the scales of its groups.
  void add(int32_t i, const float* p, const float* scale, int64_t groups) {
    const int64_t at = int64_t(count) * groups;
    for (int r = 0; r < NR; ++r) {
      float* out = ws[r] + at;
      if (groups == 4) {
        _mm_storeu_ps(out, _mm_mul_ps(_mm_set1_ps(p[r]), _mm_loadu_ps(scale)));
      } else if (groups == 8) {
        _mm256_storeu_ps(out, _mm256_mul_ps(_mm256_set1_ps(p[r]), _mm256_loadu_ps(scale)));
      } else {
        // A bounded loop with an exit: a plain one of a few trips compiles to vector code with
        // overlap checks and remainders that cost more than the products.
        for (int g = 0; g < kMaxGroups && g < groups; ++g) out[g] = p[r] * scale[g];
      }
    }
    kept[count++] = i;
  }
};

// Row r's weight of each of n positions times each of its scale groups' scales, position-major
// (ws[r][i * groups + g]), and whether every position is weighed by some row; kept[0..count)
// the positions some row weighs.
template <int NR>
struct WeighedRun {
  static constexpr int kMaxGroups = 8;  // groups of 32 in rows of at most 256
  alignas(32) float ws[NR][kRunPositions * kMaxGroups];
  int32_t kept[kRunPositions];
  int32_t count;

  void weigh(const float* const* w, int32_t i0, int32_t n, const float* scales, int64_t groups) {
    count = 0;
    int32_t i = 0;
    for (; i + 8 <= n; i += 8) {
      // Eight positions at a time; a weight is kept where it is not 0 (NaN is kept).
      __m256 weighed = _mm256_setzero_ps();
      for (int r = 0; r < NR; ++r)
        weighed = _mm256_or_ps(weighed, _mm256_cmp_ps(_mm256_loadu_ps(w[r] + i0 + i), _mm256_setzero_ps(), _CMP_NEQ_UQ));
      const int bits = _mm256_movemask_ps(weighed);
      if (bits == 0xFF) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(kept + count),
                            _mm256_add_epi32(_mm256_set1_epi32(i), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
        count += 8;
        continue;
      }
      for (int k = 0; k < 8; ++k)
        if (bits >> k & 1) kept[count++] = i + k;
    }
    for (; i < n; ++i) {
      bool any = false;
      for (int r = 0; r < NR; ++r) any = any || w[r][i0 + i] != 0.0f;
      if (any) kept[count++] = i;
    }
    const float* s = scales + int64_t(i0) * groups;
    for (int r = 0; r < NR; ++r) {
      const float* p = w[r] + i0;
      float* out = ws[r];
      i = 0;
      if (groups == 4) {
        // Two positions per product: each weight spread over its four groups.
        const __m256i lo = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
        for (; i + 2 <= n; i += 2) {
          const __m256 pair = _mm256_castpd_ps(_mm256_broadcast_sd(reinterpret_cast<const double*>(p + i)));
          _mm256_store_ps(out + 4 * i, _mm256_mul_ps(_mm256_permutevar8x32_ps(pair, lo), _mm256_loadu_ps(s + 4 * i)));
        }
      } else if (groups == 8) {
        for (; i < n; ++i) _mm256_store_ps(out + 8 * i, _mm256_mul_ps(_mm256_set1_ps(p[i]), _mm256_loadu_ps(s + 8 * i)));
      }
      for (; i < n; ++i)
        for (int g = 0; g < kMaxGroups && g < groups; ++g) out[i * groups + g] = p[i] * s[i * groups + g];
    }
  }
};

// One pass of W dimensions (one scale group's part, at byte offset tile of each row) over the
// positions of a run: acc[r] += Σ ws_r · the looked-up values, the positions in order.
template <int NR, int W, bool Dense>
inline void turbo4_pass(const WeighedRun<NR>& run, int32_t n, const uint8_t* tile, int64_t row_bytes, int64_t groups,
                        int64_t g, const Turbo4Planes& book, __m256 (&acc)[NR][W / 8]) {
  const int32_t count = Dense ? n : run.count;
  for (int32_t k = 0; k < count; ++k) {
    const int32_t i = Dense ? k : run.kept[k];
    __m256 v[W / 8];
    turbo4_lookup<W>(tile + int64_t(i) * row_bytes, book, v);
    for (int r = 0; r < NR; ++r) {
      const __m256 ws = _mm256_broadcast_ss(run.ws[r] + int64_t(i) * groups + g);
      for (int j = 0; j < W / 8; ++j) acc[r][j] = _mm256_fmadd_ps(v[j], ws, acc[r][j]);
    }
  }
}

// Turbo4 rows: w[r][i] weights (0: skip for that row), rows of d/8 words and d/32 scales. The
// codes look up W dimensions per pass (W * NR sums in registers), in turbo4_lookup's order,
// put back once per pass; each dimension takes the same products in the same order as the
// 16-lane form. A run's weights times their scales are taken once for all its passes.
template <int NR>
void turbo4_tile_sums(const float* const* w, int32_t n, const uint32_t* codes, const float* scales, const float* cb,
                      int32_t d, float* const* o) {
  constexpr int W = NR <= 2 ? 32 : 16;
  const Turbo4Planes book(cb);
  const auto* base = reinterpret_cast<const uint8_t*>(codes);
  const int64_t row_bytes = d / 2, groups = d / 32;
  const int32_t passes = d / W;
  WeighedRun<NR> run;
  alignas(32) float sums[256 / W][NR][W / 8][8];  // rows of at most 256
  for (int32_t i0 = 0; i0 < n; i0 += kRunPositions) {
    const int32_t m = std::min(n - i0, kRunPositions);
    run.weigh(w, i0, m, scales, groups);
    const bool dense = run.count == m;
    for (int32_t pass = 0; pass < passes; ++pass) {
      __m256 acc[NR][W / 8];
      for (int r = 0; r < NR; ++r)
        for (int j = 0; j < W / 8; ++j)
          acc[r][j] = i0 == 0 ? _mm256_setzero_ps() : _mm256_load_ps(sums[pass][r][j]);
      const uint8_t* tile = base + int64_t(i0) * row_bytes + pass * W / 2;
      const int64_t g = pass * W / 32;
      if (dense)
        turbo4_pass<NR, W, true>(run, m, tile, row_bytes, groups, g, book, acc);
      else
        turbo4_pass<NR, W, false>(run, m, tile, row_bytes, groups, g, book, acc);
      for (int r = 0; r < NR; ++r)
        for (int j = 0; j < W / 8; ++j) _mm256_store_ps(sums[pass][r][j], acc[r][j]);
    }
  }
  if (n <= 0) return;
  for (int32_t pass = 0; pass < passes; ++pass)
    for (int r = 0; r < NR; ++r)
      for (int j = 0; j < W / 8; ++j) {
        float* dst = o[r] + pass * W + 8 * j;
        _mm256_storeu_ps(dst, _mm256_add_ps(_mm256_loadu_ps(dst), from_lookup_order(_mm256_load_ps(sums[pass][r][j]))));
      }
}

// dst[0..16) += 16 dimensions from their even (0, 2, …, 14) and odd (1, 3, …, 15) sums, plus extra.
inline void store_interleaved8(float* dst, __m256 even, __m256 odd, __m256 extra) {
  const __m256 lo = _mm256_unpacklo_ps(even, odd), hi = _mm256_unpackhi_ps(even, odd);
  _mm256_storeu_ps(dst, _mm256_add_ps(_mm256_loadu_ps(dst), _mm256_add_ps(_mm256_permute2f128_ps(lo, hi, 0x20), extra)));
  _mm256_storeu_ps(dst + 8,
                   _mm256_add_ps(_mm256_loadu_ps(dst + 8), _mm256_add_ps(_mm256_permute2f128_ps(lo, hi, 0x31), extra)));
}

// Eight 3-bit codes (24 bits, lowest code first) as float lanes, from the 32 bits that end with
// them (their own three bytes and the one before: a load of four that never reads past them).
inline __m256 three_bit_codes(uint32_t ending_word) {
  const __m256i shifts = _mm256_setr_epi32(8, 11, 14, 17, 20, 23, 26, 29);
  return _mm256_cvtepi32_ps(
      _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(ending_word)), shifts),
                       _mm256_set1_epi32(7)));
}

// Codes 8c..8c+7 of a row of 3-bit codes (a packed bit stream, lowest code first) as float
// lanes. No byte outside the row is read.
inline __m256 three_bit_chunk(const uint8_t* row, int32_t c) {
  uint32_t word;
  if (c == 0) {
    __builtin_memcpy(&word, row, 4);
    word <<= 8;
  } else {
    __builtin_memcpy(&word, row + 3 * c - 1, 4);
  }
  return three_bit_codes(word);
}

// The 32 dimensions at d0 of a row of 3-bit codes as four vectors of eight, in order.
inline void three_bit_tile(const uint8_t* row, int32_t d0, __m256 (&v)[4]) {
  for (int j = 0; j < 4; ++j) v[j] = three_bit_chunk(row, d0 / 8 + j);
}

// The tile at d0 (32 dimensions, in scale group g) of a run's kept rows added into acc, in the
// order of the positions. Dense: the run kept every position from its first on, so the rows
// follow each other and need no look-up of where they are.
template <int NR, int BITS, bool Dense>
inline void affine_run_tile(const KeptRun<NR>& run, const uint8_t* base, int64_t row_bytes, int64_t groups,
                            int32_t d0, int64_t g, __m256 (&acc)[NR][4]) {
  const __m256i low = _mm256_set1_epi32(0xF);
  const uint8_t* next = base + int64_t(run.kept[0]) * row_bytes;
#pragma GCC unroll 2
  for (int64_t k = 0, at = g; k < run.count; ++k, at += groups) {
    const uint8_t* row = Dense ? next + k * row_bytes : base + int64_t(run.kept[k]) * row_bytes;
    __m256 v[4];
    if constexpr (BITS == 3) {
      three_bit_tile(row, d0, v);
    } else if constexpr (BITS == 4) {
      for (int h = 0; h < 2; ++h) {
        const __m256i b =
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + d0 / 2 + 8 * h)));
        v[2 * h] = _mm256_cvtepi32_ps(_mm256_and_si256(b, low));
        v[2 * h + 1] = _mm256_cvtepi32_ps(_mm256_srli_epi32(b, 4));
      }
    } else {
      for (int j = 0; j < 4; ++j)
        v[j] = _mm256_cvtepi32_ps(
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + d0 + 8 * j))));
    }
    for (int r = 0; r < NR; ++r) {
      const __m256 wv = _mm256_broadcast_ss(run.ws[r] + at);
      for (int j = 0; j < 4; ++j) acc[r][j] = _mm256_fmadd_ps(v[j], wv, acc[r][j]);
    }
  }
}

// Affine rows of 3-, 4- or 8-bit codes: w[r][i] weights, skipped below eps. 4-bit codes widen a
// byte per lane and split into their low and high nibbles, the even and the odd dimensions,
// interleaved back once per tile; 3-bit codes come out of a four-byte load in order. Each
// dimension takes the same products in the same order as the 16-lane form (3-bit codes have
// none: their rows take this form on every width), and each group's bias sum the same fused terms in the same order (fused
// explicitly, so the two forms agree whatever the compiler would contract). The tiles' sums
// are kept between runs as they are, so runs change nothing in the order. G: the groups per
// row where the caller fixes it (the per-position loops then unroll), 0 where it does not.
template <int NR, int BITS, int G>
void affine_tile_sums_of(const float* const* w, int32_t n, float eps, const uint32_t* codes,
                         const float* scales, const float* biases, int32_t group, int32_t d,
                         float* const* o) {
  constexpr int kMaxGroups = KeptRun<NR>::kMaxGroups;
  const int64_t row_bytes = int64_t(d) * BITS / 8, groups = G > 0 ? G : d / group;
  const int32_t tiles = d / 32;
  const auto* base = reinterpret_cast<const uint8_t*>(codes);
  KeptRun<NR> run;
  float bias_sums[NR][kMaxGroups] = {};
  alignas(32) float sums[8][NR][4][8];  // tiles of 32 in rows of at most 256
  for (int32_t t = 0; t < tiles; ++t)
    for (int r = 0; r < NR; ++r)
      for (int j = 0; j < 4; ++j) _mm256_store_ps(sums[t][r][j], _mm256_setzero_ps());
  for (int32_t i0 = 0; i0 < n; i0 += kRunPositions) {
    const int32_t i1 = std::min(n, i0 + kRunPositions);
    run.count = 0;
    int32_t i = i0;
    if constexpr (G == 2) {
      // Eight positions at a time: their weights floored in vectors and, where all eight are
      // kept, their weights times the scales in two products per row, the same products as one
      // position at a time takes. The bias sums stay a chain per row and group, in position order.
      const __m256 floor = _mm256_set1_ps(eps), zero = _mm256_setzero_ps();
      const __m256i pairs_lo = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
      const __m256i pairs_hi = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
      for (; i + 8 <= i1; i += 8) {
        alignas(32) float p8[NR][8];
        __m256 pv[NR];
        int kept = 0;
        for (int r = 0; r < NR; ++r) {
          const __m256 x = _mm256_loadu_ps(w[r] + i);
          // Below the floor gives 0; NaN stays, as the one-position form keeps it.
          pv[r] = _mm256_and_ps(x, _mm256_cmp_ps(x, floor, _CMP_NLT_UQ));
          _mm256_store_ps(p8[r], pv[r]);
          kept |= _mm256_movemask_ps(_mm256_cmp_ps(pv[r], zero, _CMP_NEQ_UQ));
        }
        const float* bias = biases + int64_t(i) * 2;
        for (int k = 0; k < 8; ++k)
          for (int g = 0; g < 2; ++g)
            for (int r = 0; r < NR; ++r)
              bias_sums[r][g] = std::fma(p8[r][k], bias[2 * k + g], bias_sums[r][g]);
        const float* scale = scales + int64_t(i) * 2;
        if (kept == 0xFF) {
          const __m256 s_lo = _mm256_loadu_ps(scale), s_hi = _mm256_loadu_ps(scale + 8);
          for (int r = 0; r < NR; ++r) {
            float* out = run.ws[r] + int64_t(run.count) * 2;
            _mm256_storeu_ps(out, _mm256_mul_ps(_mm256_permutevar8x32_ps(pv[r], pairs_lo), s_lo));
            _mm256_storeu_ps(out + 8, _mm256_mul_ps(_mm256_permutevar8x32_ps(pv[r], pairs_hi), s_hi));
          }
          _mm256_storeu_si256(
              reinterpret_cast<__m256i*>(run.kept + run.count),
              _mm256_add_epi32(_mm256_set1_epi32(i), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
          run.count += 8;
          continue;
        }
        for (int k = 0; k < 8; ++k) {
          if (!(kept >> k & 1)) continue;
          float p[NR];
          for (int r = 0; r < NR; ++r) p[r] = p8[r][k];
          run.add(i + k, p, scale + 2 * k, 2);
        }
      }
    }
    for (; i < i1; ++i) {
      float p[NR];
      bool any = false;
      for (int r = 0; r < NR; ++r) {
        p[r] = w[r][i] < eps ? 0.0f : w[r][i];
        any = any || p[r] != 0.0f;
      }
      const float* bias = biases + int64_t(i) * groups;
      for (int g = 0; g < kMaxGroups && g < groups; ++g)
        for (int r = 0; r < NR; ++r) bias_sums[r][g] = std::fma(p[r], bias[g], bias_sums[r][g]);
      if (any) run.add(i, p, scales + int64_t(i) * groups, groups);
    }
    if (run.count == 0) continue;
    const bool dense = run.count == i1 - i0 && run.kept[0] == i0;
    for (int32_t t = 0; t < tiles; ++t) {
      __m256 acc[NR][4];
      for (int r = 0; r < NR; ++r)
        for (int j = 0; j < 4; ++j) acc[r][j] = _mm256_load_ps(sums[t][r][j]);
      if (dense)
        affine_run_tile<NR, BITS, true>(run, base, row_bytes, groups, 32 * t, 32 * t / group, acc);
      else
        affine_run_tile<NR, BITS, false>(run, base, row_bytes, groups, 32 * t, 32 * t / group, acc);
      for (int r = 0; r < NR; ++r)
        for (int j = 0; j < 4; ++j) _mm256_store_ps(sums[t][r][j], acc[r][j]);
    }
  }
  for (int32_t t = 0; t < tiles; ++t) {
    const int32_t d0 = 32 * t, g = d0 / group;
    for (int r = 0; r < NR; ++r) {
      const __m256 extra = _mm256_set1_ps(bias_sums[r][g]);
      float* dst = o[r] + d0;
      const __m256 a0 = _mm256_load_ps(sums[t][r][0]), a1 = _mm256_load_ps(sums[t][r][1]);
      const __m256 a2 = _mm256_load_ps(sums[t][r][2]), a3 = _mm256_load_ps(sums[t][r][3]);
      if constexpr (BITS == 4) {
        store_interleaved8(dst, a0, a1, extra);
        store_interleaved8(dst + 16, a2, a3, extra);
      } else {
        const __m256 a[4] = {a0, a1, a2, a3};
        for (int j = 0; j < 4; ++j)
          _mm256_storeu_ps(dst + 8 * j,
                           _mm256_add_ps(_mm256_loadu_ps(dst + 8 * j), _mm256_add_ps(a[j], extra)));
      }
    }
  }
}

template <int NR, int BITS>
void affine_tile_sums_of_bits(const float* const* w, int32_t n, float eps, const uint32_t* codes,
                              const float* scales, const float* biases, int32_t group, int32_t d,
                              float* const* o) {
  switch (d / group) {
    case 1:
      return affine_tile_sums_of<NR, BITS, 1>(w, n, eps, codes, scales, biases, group, d, o);
    case 2:
      return affine_tile_sums_of<NR, BITS, 2>(w, n, eps, codes, scales, biases, group, d, o);
    case 4:
      return affine_tile_sums_of<NR, BITS, 4>(w, n, eps, codes, scales, biases, group, d, o);
    default:
      return affine_tile_sums_of<NR, BITS, 0>(w, n, eps, codes, scales, biases, group, d, o);
  }
}

template <int NR>
void affine_tile_sums(const float* const* w, int32_t n, float eps, const uint32_t* codes, const float* scales,
                      const float* biases, int32_t group, int32_t bits, int32_t d, float* const* o) {
  if (bits == 3) return affine_tile_sums_of_bits<NR, 3>(w, n, eps, codes, scales, biases, group, d, o);
  if (bits == 4) return affine_tile_sums_of_bits<NR, 4>(w, n, eps, codes, scales, biases, group, d, o);
  affine_tile_sums_of_bits<NR, 8>(w, n, eps, codes, scales, biases, group, d, o);
}
#endif

}  // namespace tessel::kv_quant::attn_rows
