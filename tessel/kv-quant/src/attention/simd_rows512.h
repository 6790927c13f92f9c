#pragma once
// 16-lane forms of the row primitives of simd_rows.h, for builds with AVX-512. The weighted
// value sums take 64 dimensions per pass with every probability row's sums in registers: codes
// are widened a byte per lane and split into their low and high nibbles, which puts the even
// dimensions in one vector and the odd ones in another; the sums stay in that order and are
// interleaved back once per pass. Each dimension's sum takes the same products in the same order
// as the 8-lane form, so the two give the same bits. The q8 dot products add their lanes in
// another order than the 8-lane form (equal up to rounding).

#include <cmath>
#include <cstdint>

#if defined(__AVX512F__) && defined(__AVX512BW__)
#include <immintrin.h>

#include "tessel/simd/vec.h"
#define TESSEL_ATTN_AVX512 1
#endif

namespace tessel::kv_quant::attn_rows {

#ifdef TESSEL_ATTN_AVX512

// Dimensions 0..31 from the even (lanes: 0, 2, …, 30) and odd (1, 3, …, 31) sums.
inline void store_interleaved(float* dst, __m512 even, __m512 odd, __m512 extra) {
  const __m512i lo = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
  const __m512i hi = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
  _mm512_storeu_ps(dst, _mm512_add_ps(_mm512_loadu_ps(dst), _mm512_add_ps(_mm512_permutex2var_ps(even, lo, odd), extra)));
  _mm512_storeu_ps(dst + 16,
                   _mm512_add_ps(_mm512_loadu_ps(dst + 16), _mm512_add_ps(_mm512_permutex2var_ps(even, hi, odd), extra)));
}

// NQ query rows against one q8 row: Σ_d q_r[d] · code[d] · scale[d / 128] (d a multiple of 128),
// each 16 codes widened once for all the rows.
template <int NQ>
inline void dot_q8_512(const float* const* qs, const int8_t* codes, const float* scales, int32_t d, float* out) {
  float total[NQ] = {};
  for (int32_t g = 0; g < d; g += 128) {
    __m512 acc[NQ];
    for (int r = 0; r < NQ; ++r) acc[r] = _mm512_setzero_ps();
    for (int32_t i = g; i < g + 128; i += 16) {
      const __m512 k =
          _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + i))));
      for (int r = 0; r < NQ; ++r) acc[r] = _mm512_fmadd_ps(_mm512_loadu_ps(qs[r] + i), k, acc[r]);
    }
    for (int r = 0; r < NQ; ++r) total[r] += _mm512_reduce_add_ps(acc[r]) * scales[g / 128];
  }
  for (int r = 0; r < NQ; ++r) out[r] = total[r];
}

// 32 dimensions of 4-bit codes (16 bytes) as even and odd code vectors.
inline void nibble_halves(const uint8_t* bytes, __m512i& even, __m512i& odd) {
  const __m512i b = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)));
  even = _mm512_and_si512(b, _mm512_set1_epi32(0xF));
  odd = _mm512_srli_epi32(b, 4);
}

// Lane k: the sum of the lanes of a[k], for sixteen vectors.
inline __m512 lane_sums16(const __m512 (&a)[16]) { return simd::lane_sums(a); }

// NQ query rows against sixteen consecutive q8 rows (codes d apart, scales d / 128 apart):
// out[r][k] as dot_q8_512 gives it up to rounding, the query held in registers across the keys
// and the sixteen horizontal sums done together.
template <int NQ>
inline void dot_q8_keys16(const float* const* qs, const int8_t* codes, const float* scales, int32_t d,
                          float* const* out) {
  __m512 total[NQ];
  for (int r = 0; r < NQ; ++r) total[r] = _mm512_setzero_ps();
  for (int32_t g = 0; g < d; g += 128) {
    __m512 q[NQ][8];
    for (int r = 0; r < NQ; ++r)
      for (int j = 0; j < 8; ++j) q[r][j] = _mm512_loadu_ps(qs[r] + g + 16 * j);
    __m512 acc[NQ][16];
    alignas(64) float s[16];
    for (int k = 0; k < 16; ++k) {
      const int8_t* row = codes + int64_t(k) * d + g;
      __m512 a[NQ];
      for (int r = 0; r < NQ; ++r) a[r] = _mm512_setzero_ps();
      for (int j = 0; j < 8; ++j) {
        const __m512 kv =
            _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16 * j))));
        for (int r = 0; r < NQ; ++r) a[r] = _mm512_fmadd_ps(q[r][j], kv, a[r]);
      }
      for (int r = 0; r < NQ; ++r) acc[r][k] = a[r];
      s[k] = scales[int64_t(k) * (d / 128) + g / 128];
    }
    const __m512 sv = _mm512_load_ps(s);
    for (int r = 0; r < NQ; ++r) total[r] = _mm512_fmadd_ps(lane_sums16(acc[r]), sv, total[r]);
  }
  for (int r = 0; r < NQ; ++r) _mm512_storeu_ps(out[r], total[r]);
}


// NQ query rows against sixteen consecutive turbo4 rows (codes d / 2 bytes apart, lowest nibble
// first; a scale per 32 dimensions, d / 32 apart): out[r][k] = Σ_g scale_g Σ_{d in g} q_r[d] ·
// cb[code[d]], equal to the dot with the decoded row up to rounding. The query is split into
// the even and odd dimensions of each group, as the codes unpack.
template <int NQ>
inline void dot_turbo4_keys16(const float* const* qs, const uint8_t* codes, const float* scales, const float* cb,
                              int32_t d, float* const* out) {
  const __m512 book = _mm512_loadu_ps(cb);
  const __m512i even_lanes = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odd_lanes = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
  const int32_t groups = d / 32;
  __m512 qe[NQ][8], qo[NQ][8];
  for (int r = 0; r < NQ; ++r)
    for (int32_t g = 0; g < groups; ++g) {
      const __m512 a = _mm512_loadu_ps(qs[r] + 32 * g), b = _mm512_loadu_ps(qs[r] + 32 * g + 16);
      qe[r][g] = _mm512_permutex2var_ps(a, even_lanes, b);
      qo[r][g] = _mm512_permutex2var_ps(a, odd_lanes, b);
    }
  __m512 acc[NQ][16];
  for (int k = 0; k < 16; ++k) {
    const uint8_t* row = codes + int64_t(k) * (d / 2);
    __m512 a[NQ];
    for (int r = 0; r < NQ; ++r) a[r] = _mm512_setzero_ps();
    for (int32_t g = 0; g < groups; ++g) {
      __m512i e, o;
      nibble_halves(row + 16 * g, e, o);
      const __m512 ve = _mm512_permutexvar_ps(e, book), vo = _mm512_permutexvar_ps(o, book);
      const __m512 s = _mm512_set1_ps(scales[int64_t(k) * groups + g]);
      for (int r = 0; r < NQ; ++r)
        a[r] = _mm512_fmadd_ps(_mm512_fmadd_ps(ve, qe[r][g], _mm512_mul_ps(vo, qo[r][g])), s, a[r]);
    }
    for (int r = 0; r < NQ; ++r) acc[r][k] = a[r];
  }
  for (int r = 0; r < NQ; ++r) _mm512_storeu_ps(out[r], lane_sums16(acc[r]));
}

// Affine rows of 4- or 8-bit codes: o_r[d] += Σ_i p_r[i] · (scale · code + bias), p below eps
// taken as 0; rows of d * bits / 32 words, groups a multiple of 64 wide.
template <int NR>
void affine_sums512(const float* const* w, int32_t n, float eps, const uint32_t* codes, const float* scales,
                    const float* biases, int32_t group, int32_t bits, int32_t d, float* const* o) {
  const int64_t row_bytes = int64_t(d) * bits / 8, groups = d / group;
  const auto* base = reinterpret_cast<const uint8_t*>(codes);
  for (int32_t d0 = 0; d0 < d; d0 += 64) {
    __m512 acc[NR][4];
    for (int r = 0; r < NR; ++r)
      for (int k = 0; k < 4; ++k) acc[r][k] = _mm512_setzero_ps();
    float bias_sums[NR] = {};
    const int32_t g = d0 / group;
    for (int32_t i = 0; i < n; ++i) {
      __m512 ws[NR];
      bool any = false;
      const float scale = scales[int64_t(i) * groups + g], bias = biases[int64_t(i) * groups + g];
      for (int r = 0; r < NR; ++r) {
        const float p = w[r][i] < eps ? 0.0f : w[r][i];
        ws[r] = _mm512_set1_ps(p * scale);
        bias_sums[r] = std::fma(p, bias, bias_sums[r]);
        any = any || p != 0.0f;
      }
      if (!any) continue;
      const uint8_t* row = base + int64_t(i) * row_bytes;
      __m512 v[4];
      if (bits == 4) {
        __m512i e0, o0, e1, o1;
        nibble_halves(row + d0 / 2, e0, o0);
        nibble_halves(row + d0 / 2 + 16, e1, o1);
        v[0] = _mm512_cvtepi32_ps(e0), v[1] = _mm512_cvtepi32_ps(o0);
        v[2] = _mm512_cvtepi32_ps(e1), v[3] = _mm512_cvtepi32_ps(o1);
      } else {
        for (int k = 0; k < 4; ++k)
          v[k] = _mm512_cvtepi32_ps(
              _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + d0 + 16 * k))));
      }
      for (int r = 0; r < NR; ++r)
        for (int k = 0; k < 4; ++k) acc[r][k] = _mm512_fmadd_ps(v[k], ws[r], acc[r][k]);
    }
    for (int r = 0; r < NR; ++r) {
      const __m512 extra = _mm512_set1_ps(bias_sums[r]);
      float* dst = o[r] + d0;
      if (bits == 4) {
        store_interleaved(dst, acc[r][0], acc[r][1], extra);
        store_interleaved(dst + 32, acc[r][2], acc[r][3], extra);
      } else {
        for (int k = 0; k < 4; ++k)
          _mm512_storeu_ps(dst + 16 * k, _mm512_add_ps(_mm512_loadu_ps(dst + 16 * k), _mm512_add_ps(acc[r][k], extra)));
      }
    }
  }
}

// Turbo4 rows (codebook cb of 16 entries, a scale per 32 dimensions): o_r[d] += Σ_i w_r[i] ·
// scale · cb[code]; a position whose weights are all 0 is skipped.
template <int NR>
void turbo4_sums512(const float* const* w, int32_t n, const uint32_t* codes, const float* scales, const float* cb,
                    int32_t d, float* const* o) {
  const __m512 book = _mm512_loadu_ps(cb);
  const auto* base = reinterpret_cast<const uint8_t*>(codes);
  const int64_t row_bytes = d / 2, groups = d / 32;
  for (int32_t d0 = 0; d0 < d; d0 += 64) {
    __m512 acc[NR][4];
    for (int r = 0; r < NR; ++r)
      for (int k = 0; k < 4; ++k) acc[r][k] = _mm512_setzero_ps();
    for (int32_t i = 0; i < n; ++i) {
      bool any = false;
      for (int r = 0; r < NR; ++r) any = any || w[r][i] != 0.0f;
      if (!any) continue;
      const float* s = scales + int64_t(i) * groups + d0 / 32;
      const uint8_t* row = base + int64_t(i) * row_bytes + d0 / 2;
      __m512i e0, o0, e1, o1;
      nibble_halves(row, e0, o0);
      nibble_halves(row + 16, e1, o1);
      const __m512 v[4] = {_mm512_permutexvar_ps(e0, book), _mm512_permutexvar_ps(o0, book),
                           _mm512_permutexvar_ps(e1, book), _mm512_permutexvar_ps(o1, book)};
      for (int r = 0; r < NR; ++r) {
        const __m512 w0 = _mm512_set1_ps(w[r][i] * s[0]), w1 = _mm512_set1_ps(w[r][i] * s[1]);
        acc[r][0] = _mm512_fmadd_ps(v[0], w0, acc[r][0]);
        acc[r][1] = _mm512_fmadd_ps(v[1], w0, acc[r][1]);
        acc[r][2] = _mm512_fmadd_ps(v[2], w1, acc[r][2]);
        acc[r][3] = _mm512_fmadd_ps(v[3], w1, acc[r][3]);
      }
    }
    const __m512 zero = _mm512_setzero_ps();
    for (int r = 0; r < NR; ++r) {
      store_interleaved(o[r] + d0, acc[r][0], acc[r][1], zero);
      store_interleaved(o[r] + d0 + 32, acc[r][2], acc[r][3], zero);
    }
  }
}

#endif

}  // namespace tessel::kv_quant::attn_rows
