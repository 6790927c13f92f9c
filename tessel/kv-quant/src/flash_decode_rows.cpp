#include "flash_decode_rows.h"

#include <array>

#include "clifford_table.h"
#include "tessel/kv-quant/clifford.h"
#include "tessel/kv-quant/isoquant.h"
#include "tessel/kv-quant/turboquant.h"

#if defined(__AVX512F__)
#include <immintrin.h>
#define TESSEL_FLASH_ROWS_AVX512 1
#elif defined(__AVX2__)
#include <immintrin.h>

#include "codebook_lanes_avx2.h"
#define TESSEL_FLASH_ROWS_AVX2 1
#endif

namespace tessel::kv_quant::flash_rows {
inline namespace TESSEL_KV_WIDTH {

namespace {

uint32_t width(uint8_t bits) { return bits == 4 ? 4 : 3; }

#ifdef TESSEL_FLASH_ROWS_AVX512
// The codebook in a register (8 or 16 entries), for per-lane lookups.
__m512 codebook_register(uint8_t bits) {
  alignas(64) float table[16] = {};
  const std::span<const float> cb = turbo_codebook(static_cast<uint8_t>(width(bits)));
  for (size_t i = 0; i < cb.size() && i < 16; ++i) table[i] = cb[i];
  return _mm512_load_ps(table);
}

__mmask16 first_lanes(int32_t n) { return n >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << n) - 1); }
#endif

#ifdef TESSEL_FLASH_ROWS_AVX2
using codebook_lanes::Book;
using codebook_lanes::lookup;
Book codebook_halves(uint8_t bits) {
  return codebook_lanes::book_of(turbo_codebook(static_cast<uint8_t>(width(bits))));
}
#endif

}  // namespace

#ifdef TESSEL_FLASH_ROWS_AVX2
namespace {

// Two quaternion blocks a vector, lane 4g + m holding output m of block g, as in the sixteen-lane
// form below.
template <uint32_t B>
void iso_rows_avx2(const uint32_t* codes, const float* scales, const float* norms, int64_t first, int64_t stride,
                   int32_t count, int32_t groups, float* out, int32_t row_stride) {
  const std::array<float, 4>& q = iso_fixed_quat();
  const Book cb = codebook_halves(B);
  const __m256i spread = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
  const __m256i shifts = _mm256_setr_epi32(0, B, 2 * B, 3 * B, 0, B, 2 * B, 3 * B);
  auto signed_q = [&](float qj, float s0, float s1, float s2, float s3) {
    return _mm256_setr_ps(s0 * qj, s1 * qj, s2 * qj, s3 * qj, s0 * qj, s1 * qj, s2 * qj, s3 * qj);
  };
  const __m256 c0 = _mm256_set1_ps(q[0]);
  const __m256 c1 = signed_q(q[1], 1, -1, 1, -1), c2 = signed_q(q[2], 1, -1, -1, 1), c3 = signed_q(q[3], 1, 1, -1, -1);
  for (int32_t i = 0; i < count; ++i) {
    const int64_t tok = first + i * stride;
    const uint32_t* cw = codes + tok * groups;
    const float* sw = scales + tok * groups;
    const __m256 norm = _mm256_set1_ps(norms[tok]);
    float* row = out + int64_t{i} * row_stride;
    for (int32_t g0 = 0; g0 < groups; g0 += 2) {
      const bool pair = g0 + 1 < groups;
      // Only the row's own words are read: a lone last block leaves the second half zero.
      const __m128i w = pair ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cw + g0))
                             : _mm_cvtsi32_si128(static_cast<int>(cw[g0]));
      const __m128 sc2 = pair ? _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(sw + g0)))
                              : _mm_set_ss(sw[g0]);
      const __m256i words = _mm256_permutevar8x32_epi32(_mm256_castsi128_si256(w), spread);
      const __m256 sc = _mm256_permutevar8x32_ps(_mm256_castps128_ps256(sc2), spread);
      const __m256 y = _mm256_mul_ps(sc, lookup<B>(cb, _mm256_srlv_epi32(words, shifts)));
      __m256 sum = _mm256_mul_ps(c0, y);
      sum = _mm256_add_ps(sum, _mm256_mul_ps(c1, _mm256_permute_ps(y, _MM_SHUFFLE(2, 3, 0, 1))));
      sum = _mm256_add_ps(sum, _mm256_mul_ps(c2, _mm256_permute_ps(y, _MM_SHUFFLE(1, 0, 3, 2))));
      sum = _mm256_add_ps(sum, _mm256_mul_ps(c3, _mm256_permute_ps(y, _MM_SHUFFLE(0, 1, 2, 3))));
      const __m256 o = _mm256_mul_ps(norm, sum);
      if (pair)
        _mm256_storeu_ps(row + 4 * g0, o);
      else
        _mm_storeu_ps(row + 4 * g0, _mm256_castps256_ps128(o));
    }
  }
}

// Eight blocks a vector, one per lane, the two sparse products as in the sixteen-lane form below;
// a term the decoder skips keeps the lane's sum through a blend.
template <uint32_t B>
void rotor_rows_avx2(const uint32_t* codes, const float* scales, const float* norms, const RotorLanes& rotors,
                     int64_t first, int64_t stride, int32_t count, float* out, int32_t row_stride) {
  using cl3::kProducts;
  const int32_t groups = rotors.n_groups, pg = rotors.padded_groups;
  const Book cb = codebook_halves(B);
  constexpr int kEvenSlots[4] = {0, 4, 5, 6};
  const __m256 zero = _mm256_setzero_ps();
  for (int32_t i = 0; i < count; ++i) {
    const int64_t tok = first + i * stride;
    const uint32_t* cw = codes + tok * groups;
    const float* sw = scales + tok * groups;
    const __m256 norm = _mm256_set1_ps(norms[tok]);
    float* row = out + int64_t{i} * row_stride;
    for (int32_t g0 = 0; g0 < pg; g0 += 8) {
      __m256i words;
      __m256 sc;
      if (g0 + 8 <= groups) {
        words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cw + g0));
        sc = _mm256_loadu_ps(sw + g0);
      } else {
        alignas(32) uint32_t tail_words[8] = {};
        alignas(32) float tail_scales[8] = {};
        for (int32_t g = g0; g < groups; ++g) {
          tail_words[g - g0] = cw[g];
          tail_scales[g - g0] = sw[g];
        }
        words = _mm256_load_si256(reinterpret_cast<const __m256i*>(tail_words));
        sc = _mm256_load_ps(tail_scales);
      }
      __m256 m[8];
#pragma GCC unroll 8
      for (int k = 0; k < 8; ++k)
        m[k] = _mm256_mul_ps(sc, lookup<B>(cb, _mm256_srlv_epi32(words, _mm256_set1_epi32(int(k * B)))));
      const __m256 s = _mm256_loadu_ps(rotors.s.data() + g0), b12 = _mm256_loadu_ps(rotors.b12.data() + g0);
      const __m256 b13 = _mm256_loadu_ps(rotors.b13.data() + g0), b23 = _mm256_loadu_ps(rotors.b23.data() + g0);
      const __m256 rot[8] = {s, zero, zero, zero, b12, b13, b23, zero};
      const __m256 rev[8] = {s, zero, zero, zero, _mm256_sub_ps(zero, b12), _mm256_sub_ps(zero, b13),
                             _mm256_sub_ps(zero, b23), zero};
      __m256 t[8];
#pragma GCC unroll 8
      for (int k = 0; k < 8; ++k) t[k] = zero;
#pragma GCC unroll 4
      for (int a = 0; a < 4; ++a) {
        const int ii = kEvenSlots[a];
        const __m256 nz = _mm256_cmp_ps(rev[ii], zero, _CMP_NEQ_UQ);
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) {
          const auto term = kProducts[ii][j];
          const __m256 p = _mm256_mul_ps(rev[ii], m[j]);
          const __m256 sum = term.sign > 0 ? _mm256_add_ps(t[term.slot], p) : _mm256_sub_ps(t[term.slot], p);
          t[term.slot] = _mm256_blendv_ps(t[term.slot], sum, nz);
        }
      }
      __m256 y[8];
#pragma GCC unroll 8
      for (int k = 0; k < 8; ++k) y[k] = zero;
#pragma GCC unroll 8
      for (int ii = 0; ii < 8; ++ii) {
        const __m256 nz = _mm256_cmp_ps(t[ii], zero, _CMP_NEQ_UQ);
#pragma GCC unroll 4
        for (int a = 0; a < 4; ++a) {
          const int j = kEvenSlots[a];
          const auto term = kProducts[ii][j];
          if (term.slot < 1 || term.slot > 3) continue;
          const __m256 p = _mm256_mul_ps(t[ii], rot[j]);
          const __m256 sum = term.sign > 0 ? _mm256_add_ps(y[term.slot], p) : _mm256_sub_ps(y[term.slot], p);
          y[term.slot] = _mm256_blendv_ps(y[term.slot], sum, nz);
        }
      }
      for (int k = 0; k < 3; ++k) _mm256_storeu_ps(row + k * pg + g0, _mm256_mul_ps(norm, y[k + 1]));
    }
  }
}

}  // namespace
#endif

// Four quaternion blocks a vector: lane 4g + m holds output m of block g. Output m is the sum,
// in the decoder's order, of the terms ±q_j · y_{m ^ j} for j = 0..3 (the Hamilton product with
// the conjugate), so each term is one in-block shuffle and one product.
void iso_decode_rows(const uint32_t* codes, const float* scales, const float* norms, int64_t first, int64_t stride,
                     int32_t count, int32_t head_dim, uint8_t bits, float* out, int32_t row_stride) {
  const int32_t groups = head_dim / kIsoGroupSize;
#ifdef TESSEL_FLASH_ROWS_AVX2
  if (bits == 4) return iso_rows_avx2<4>(codes, scales, norms, first, stride, count, groups, out, row_stride);
  return iso_rows_avx2<3>(codes, scales, norms, first, stride, count, groups, out, row_stride);
#endif
  const uint32_t b = width(bits), mask = (1u << b) - 1;
  const std::array<float, 4>& q = iso_fixed_quat();
#ifdef TESSEL_FLASH_ROWS_AVX512
  const __m512 cb = codebook_register(bits);
  const __m512i spread = _mm512_set_epi32(3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0);
  const __m512i shifts = _mm512_set_epi32(3 * b, 2 * b, b, 0, 3 * b, 2 * b, b, 0, 3 * b, 2 * b, b, 0, 3 * b, 2 * b, b, 0);
  const __m512i field = _mm512_set1_epi32(static_cast<int>(mask));
  // Per lane m of a block: the signs of the terms j = 1, 2, 3.
  auto signed_q = [&](float qj, float s0, float s1, float s2, float s3) {
    return _mm512_set_ps(s3 * qj, s2 * qj, s1 * qj, s0 * qj, s3 * qj, s2 * qj, s1 * qj, s0 * qj, s3 * qj, s2 * qj,
                         s1 * qj, s0 * qj, s3 * qj, s2 * qj, s1 * qj, s0 * qj);
  };
  const __m512 c0 = _mm512_set1_ps(q[0]);
  const __m512 c1 = signed_q(q[1], 1, -1, 1, -1), c2 = signed_q(q[2], 1, -1, -1, 1), c3 = signed_q(q[3], 1, 1, -1, -1);
  // Whole 16-byte loads only: masked loads whose unused lanes run on past the row are slow.
  const int32_t whole = groups / 4 * 4;
  for (int32_t i = 0; i < count; ++i) {
    const int64_t tok = first + i * stride;
    const uint32_t* cw = codes + tok * groups;
    const float* sw = scales + tok * groups;
    const __m512 norm = _mm512_set1_ps(norms[tok]);
    float* row = out + int64_t{i} * row_stride;
    for (int32_t g0 = 0; g0 < groups; g0 += 4) {
      alignas(16) uint32_t tail_words[4] = {};
      alignas(16) float tail_scales[4] = {};
      const uint32_t* wp = cw + g0;
      const float* sp = sw + g0;
      if (g0 >= whole) {
        for (int32_t g = g0; g < groups; ++g) {
          tail_words[g - g0] = cw[g];
          tail_scales[g - g0] = sw[g];
        }
        wp = tail_words;
        sp = tail_scales;
      }
      const __m512i words = _mm512_permutexvar_epi32(
          spread, _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wp))));
      const __m512 sc = _mm512_permutexvar_ps(spread, _mm512_castps128_ps512(_mm_loadu_ps(sp)));
      const __m512i idx = _mm512_and_si512(_mm512_srlv_epi32(words, shifts), field);
      const __m512 y = _mm512_mul_ps(sc, _mm512_permutexvar_ps(idx, cb));
      __m512 sum = _mm512_mul_ps(c0, y);
      sum = _mm512_add_ps(sum, _mm512_mul_ps(c1, _mm512_permute_ps(y, _MM_SHUFFLE(2, 3, 0, 1))));
      sum = _mm512_add_ps(sum, _mm512_mul_ps(c2, _mm512_permute_ps(y, _MM_SHUFFLE(1, 0, 3, 2))));
      sum = _mm512_add_ps(sum, _mm512_mul_ps(c3, _mm512_permute_ps(y, _MM_SHUFFLE(0, 1, 2, 3))));
      if (g0 < whole) {
        _mm512_storeu_ps(row + 4 * g0, _mm512_mul_ps(norm, sum));
      } else {
        _mm512_mask_storeu_ps(row + 4 * g0, first_lanes(4 * (groups - g0)), _mm512_mul_ps(norm, sum));
      }
    }
  }
#else
  const std::span<const float> levels = turbo_codebook(static_cast<uint8_t>(b));
  for (int32_t i = 0; i < count; ++i) {
    const int64_t tok = first + i * stride;
    const float norm = norms[tok];
    float* row = out + int64_t{i} * row_stride;
    for (int32_t g = 0; g < groups; ++g) {
      const uint32_t word = codes[tok * groups + g];
      const float scale = scales[tok * groups + g];
      float y[4];
      for (uint32_t k = 0; k < 4; ++k) y[k] = scale * levels[(word >> (k * b)) & mask];
      float* o = row + 4 * g;
      o[0] = norm * (q[0] * y[0] + q[1] * y[1] + q[2] * y[2] + q[3] * y[3]);
      o[1] = norm * (q[0] * y[1] - q[1] * y[0] - q[2] * y[3] + q[3] * y[2]);
      o[2] = norm * (q[0] * y[2] + q[1] * y[3] - q[2] * y[0] - q[3] * y[1]);
      o[3] = norm * (q[0] * y[3] - q[1] * y[2] + q[2] * y[1] - q[3] * y[0]);
    }
  }
#endif
}

// Sixteen blocks a vector, one per lane: the two sparse products of the rotor decoder, term by
// term in its order, a term skipped on the lanes where the decoder skips it (a zero left factor),
// and of the second product only the vector outputs.
void rotor_decode_rows(const uint32_t* codes, const float* scales, const float* norms, const RotorLanes& rotors,
                       int64_t first, int64_t stride, int32_t count, uint8_t bits, float* out, int32_t row_stride) {
#ifdef TESSEL_FLASH_ROWS_AVX2
  if (bits == 4) return rotor_rows_avx2<4>(codes, scales, norms, rotors, first, stride, count, out, row_stride);
  return rotor_rows_avx2<3>(codes, scales, norms, rotors, first, stride, count, out, row_stride);
#endif
  const int32_t groups = rotors.n_groups, pg = rotors.padded_groups;
  const uint32_t b = width(bits), mask = (1u << b) - 1;
#ifdef TESSEL_FLASH_ROWS_AVX512
  using cl3::kProducts;
  const __m512 cb = codebook_register(bits);
  const __m512i field = _mm512_set1_epi32(static_cast<int>(mask));
  constexpr int kEvenSlots[4] = {0, 4, 5, 6};
  for (int32_t i = 0; i < count; ++i) {
    const int64_t tok = first + i * stride;
    const uint32_t* cw = codes + tok * groups;
    const float* sw = scales + tok * groups;
    const __m512 norm = _mm512_set1_ps(norms[tok]);
    float* row = out + int64_t{i} * row_stride;
    for (int32_t g0 = 0; g0 < pg; g0 += 16) {
      __m512i words;
      __m512 sc;
      if (g0 + 16 <= groups) {
        words = _mm512_loadu_si512(cw + g0);
        sc = _mm512_loadu_ps(sw + g0);
      } else {
        alignas(64) uint32_t tail_words[16] = {};
        alignas(64) float tail_scales[16] = {};
        for (int32_t g = g0; g < groups; ++g) {
          tail_words[g - g0] = cw[g];
          tail_scales[g - g0] = sw[g];
        }
        words = _mm512_load_si512(tail_words);
        sc = _mm512_load_ps(tail_scales);
      }
      __m512 m[8];
#pragma GCC unroll 8
      for (int k = 0; k < 8; ++k)
        m[k] = _mm512_mul_ps(sc, _mm512_permutexvar_ps(
                                     _mm512_and_si512(_mm512_srlv_epi32(words, _mm512_set1_epi32(int(k * b))), field), cb));
      const __m512 s = _mm512_loadu_ps(rotors.s.data() + g0), b12 = _mm512_loadu_ps(rotors.b12.data() + g0);
      const __m512 b13 = _mm512_loadu_ps(rotors.b13.data() + g0), b23 = _mm512_loadu_ps(rotors.b23.data() + g0);
      const __m512 zero = _mm512_setzero_ps();
      const __m512 rot[8] = {s, zero, zero, zero, b12, b13, b23, zero};
      const __m512 rev[8] = {s, zero, zero, zero, _mm512_sub_ps(zero, b12), _mm512_sub_ps(zero, b13),
                             _mm512_sub_ps(zero, b23), zero};
      __m512 t[8];
#pragma GCC unroll 8
      for (int k = 0; k < 8; ++k) t[k] = zero;
#pragma GCC unroll 4
      for (int a = 0; a < 4; ++a) {
        const int ii = kEvenSlots[a];
        const __mmask16 nz = _mm512_cmp_ps_mask(rev[ii], zero, _CMP_NEQ_UQ);
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) {
          const auto term = kProducts[ii][j];
          const __m512 p = _mm512_mul_ps(rev[ii], m[j]);
          t[term.slot] = term.sign > 0 ? _mm512_mask_add_ps(t[term.slot], nz, t[term.slot], p)
                                       : _mm512_mask_sub_ps(t[term.slot], nz, t[term.slot], p);
        }
      }
      __m512 y[8];
#pragma GCC unroll 8
      for (int k = 0; k < 8; ++k) y[k] = zero;
#pragma GCC unroll 8
      for (int ii = 0; ii < 8; ++ii) {
        const __mmask16 nz = _mm512_cmp_ps_mask(t[ii], zero, _CMP_NEQ_UQ);
#pragma GCC unroll 4
        for (int a = 0; a < 4; ++a) {
          const int j = kEvenSlots[a];
          const auto term = kProducts[ii][j];
          if (term.slot < 1 || term.slot > 3) continue;
          const __m512 p = _mm512_mul_ps(t[ii], rot[j]);
          y[term.slot] = term.sign > 0 ? _mm512_mask_add_ps(y[term.slot], nz, y[term.slot], p)
                                       : _mm512_mask_sub_ps(y[term.slot], nz, y[term.slot], p);
        }
      }
      for (int k = 0; k < 3; ++k) _mm512_storeu_ps(row + k * pg + g0, _mm512_mul_ps(norm, y[k + 1]));
    }
  }
#else
  const std::span<const float> levels = turbo_codebook(static_cast<uint8_t>(b));
  for (int32_t i = 0; i < count; ++i) {
    const int64_t tok = first + i * stride;
    const float norm = norms[tok];
    float* row = out + int64_t{i} * row_stride;
    for (int32_t g = 0; g < pg; ++g) {
      Multivector m{};
      if (g < groups) {
        const uint32_t word = codes[tok * groups + g];
        const float scale = scales[tok * groups + g];
        for (uint32_t k = 0; k < 8; ++k) m[k] = scale * levels[(word >> (k * b)) & mask];
      }
      const float r[4] = {rotors.s[g], rotors.b12[g], rotors.b13[g], rotors.b23[g]};
      const std::array<float, 3> y = rotor_unsandwich_vector(r, m);
      for (int k = 0; k < 3; ++k) row[k * pg + g] = norm * y[k];
    }
  }
#endif
}

}  // namespace TESSEL_KV_WIDTH
}  // namespace tessel::kv_quant::flash_rows
