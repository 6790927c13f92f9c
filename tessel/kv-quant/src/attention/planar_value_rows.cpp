// The store flash kernel's planar value rows at the build's width. Built without floating-point
// contraction, as the codec is (planar_math.h): a value is decoded with the decoder's own
// products and fused multiply-adds.

#include "planar_value_rows.h"

#include "planar_math.h"

namespace tessel::kv_quant::store_rows {
inline namespace TESSEL_KV_WIDTH {

namespace {

bool any_weight(const float* w, int64_t w_stride, int32_t count, int32_t t) {
  for (int32_t r = 0; r < count; ++r)
    if (w[r * w_stride + t] != 0.0f) return true;
  return false;
}

#if defined(__AVX2__) && defined(__FMA__)

// The decode of eight pairs (sixteen values) of a row: lane l of half h holds pair 8h + l of its
// group; x0 gets the pairs' first values, x1 their second values.
template <int kBits>
struct HalfDecoder {
  static inline const planar_math::CodeSlots slots = planar_math::code_slots(kBits);
  __m256i rotation_shift = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
  __m256 cb_lo, cb_hi, c_lo, c_hi, s_lo, s_hi;
  __m256 sign = _mm256_set1_ps(-0.0f);
  __m256i word[2], shift[2], shift_b[2];

  // Entry k of the rotations is (c, −s, s, c): the first row of the transposed rotation is
  // (c, s), the second (−s, c), −s being s with its sign bit flipped.
  explicit HalfDecoder(const planar_math::Tables& t)
      : cb_lo(_mm256_loadu_ps(t.codebook)),
        cb_hi(_mm256_loadu_ps(t.codebook + 8)),
        c_lo(_mm256_loadu_ps(t.rot[0])),
        c_hi(_mm256_loadu_ps(t.rot[0] + 8)),
        s_lo(_mm256_loadu_ps(t.rot[2])),
        s_hi(_mm256_loadu_ps(t.rot[2] + 8)) {
    for (int h = 0; h < 2; ++h) {
      word[h] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(slots.word + 8 * h));
      shift[h] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(slots.shift + 8 * h));
      shift_b[h] = _mm256_add_epi32(shift[h], _mm256_set1_epi32(kBits));
    }
  }

  // Half j of a row whose code words, scales and rotation words start at the given places. A
  // 4-bit pair's two codes are one byte (the first code in its low half); vpermps reads the low
  // three bits of each index, and the blend of the table's two halves takes the fourth from
  // the sign bit, so indices need no masking.
  inline void decode(const uint32_t* codes, const float* scales, const uint32_t* rotations, int32_t j, __m256& x0,
                     __m256& x1) const {
    __m256 cb0, cb1;
    if constexpr (kBits == 4) {
      const __m256i bytes = _mm256_cvtepu8_epi32(
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(reinterpret_cast<const uint8_t*>(codes) + 8 * j)));
      cb0 = lookup(cb_lo, cb_hi, bytes, _mm256_slli_epi32(bytes, 28));
      cb1 = lookup(cb_lo, cb_hi, _mm256_srli_epi32(bytes, 4), _mm256_slli_epi32(bytes, 24));
    } else {
      const int h = j % 2;
      const __m128i group_words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + 4 * (j / 2)));
      const __m256i words = _mm256_permutevar8x32_epi32(_mm256_broadcastsi128_si256(group_words), word[h]);
      cb0 = _mm256_permutevar8x32_ps(cb_lo, _mm256_srlv_epi32(words, shift[h]));
      cb1 = _mm256_permutevar8x32_ps(cb_lo, _mm256_srlv_epi32(words, shift_b[h]));
    }
    const __m256i k = _mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(rotations[j])), rotation_shift);
    const __m256 high = _mm256_castsi256_ps(_mm256_slli_epi32(k, 28));
    const __m256 scale = _mm256_loadu_ps(scales + 8 * j);
    const __m256 a = _mm256_mul_ps(scale, cb0), b = _mm256_mul_ps(scale, cb1);
    const __m256 c = _mm256_blendv_ps(_mm256_permutevar8x32_ps(c_lo, k), _mm256_permutevar8x32_ps(c_hi, k), high);
    const __m256 s = _mm256_blendv_ps(_mm256_permutevar8x32_ps(s_lo, k), _mm256_permutevar8x32_ps(s_hi, k), high);
    x0 = _mm256_fmadd_ps(c, a, _mm256_mul_ps(s, b));
    x1 = _mm256_fmadd_ps(_mm256_xor_ps(s, sign), a, _mm256_mul_ps(c, b));
  }

  // Entry i & 15 of a 16-entry table in two registers, bit 3 of i given as the sign of `high`.
  static inline __m256 lookup(__m256 lo, __m256 hi, __m256i i, __m256i high) {
    return _mm256_blendv_ps(_mm256_permutevar8x32_ps(lo, i), _mm256_permutevar8x32_ps(hi, i),
                            _mm256_castsi256_ps(high));
  }
};

// Sixteen values of the sums at `at` with their eight first values (of pairs) and their eight
// second values apart, and back.
void split_pairs(float* at) {
  __m256 first, second;
  planar_math::Avx2Lanes::load_pairs(at, first, second);
  _mm256_storeu_ps(at, first);
  _mm256_storeu_ps(at + 8, second);
}

void join_pairs(float* at) {
  const __m256 first = _mm256_loadu_ps(at), second = _mm256_loadu_ps(at + 8);
  const __m256 lo = _mm256_unpacklo_ps(first, second), hi = _mm256_unpackhi_ps(first, second);
  _mm256_storeu_ps(at, _mm256_permute2f128_ps(lo, hi, 0x20));
  _mm256_storeu_ps(at + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
}

// One KV head's rows of `rows` positions (1 or 2, in order) added into its rep query heads' sums
// (kept split, as split_pairs leaves them); two rows are added in turn into each sum loaded once.
template <int kBits, int kRep, int kRows>
void add_head(const HalfDecoder<kBits>& dec, int32_t rep_at_run, const uint32_t* const* codes,
              const float* const* scales, const uint32_t* const* rotations, const float* const* weights,
              int64_t w_stride, float* out, int32_t d) {
  const int32_t rep = kRep > 0 ? kRep : rep_at_run;
  for (int32_t j = 0; j < d / 16; ++j) {
    __m256 x0[kRows], x1[kRows];
    for (int q = 0; q < kRows; ++q) dec.decode(codes[q], scales[q], rotations[q], j, x0[q], x1[q]);
    for (int32_t r = 0; r < rep; ++r) {
      float* o = out + r * d + 16 * j;
      __m256 first = _mm256_loadu_ps(o), second = _mm256_loadu_ps(o + 8);
      for (int q = 0; q < kRows; ++q) {
        const __m256 weight = _mm256_broadcast_ss(weights[q] + r * w_stride);
        first = _mm256_fmadd_ps(weight, x0[q], first);
        second = _mm256_fmadd_ps(weight, x1[q], second);
      }
      _mm256_storeu_ps(o, first);
      _mm256_storeu_ps(o + 8, second);
    }
  }
}

template <int kBits, int kRep>
void add_rows_rep(int32_t n, int32_t rep, const PlanarRows& rows, const planar_math::Tables& t, const float* w,
                  int64_t w_stride, float* sums, int32_t d) {
  const HalfDecoder<kBits> dec(t);
  const int64_t heads = rows.heads, stride = rows.stride;
  const uint32_t* const all_codes = rows.codes;
  const float* const all_scales = rows.scales;
  const uint32_t* const all_rotations = rows.rotations;
  for (int64_t i = 0; i < heads * rep * d; i += 16) split_pairs(sums + i);
  for (int32_t i = 0; i < n; i += 2) {
    const int32_t pair = i + 1 < n ? 2 : 1;
    for (int64_t kv = 0; kv < heads; ++kv) {
      const uint32_t* codes[2];
      const float* scales[2];
      const uint32_t* rotations[2];
      const float* weights[2];
      int used = 0;
      for (int q = 0; q < pair; ++q) {
        const float* wq = w + kv * rep * w_stride + i + q;
        if (!any_weight(wq, w_stride, rep, 0)) continue;
        const int64_t at = (i + q) * stride + kv * d;
        codes[used] = all_codes + at / 8, scales[used] = all_scales + at / 2, rotations[used] = all_rotations + at / 16;
        weights[used++] = wq;
      }
      float* out = sums + kv * rep * d;
      if (used == 2) add_head<kBits, kRep, 2>(dec, rep, codes, scales, rotations, weights, w_stride, out, d);
      else if (used == 1) add_head<kBits, kRep, 1>(dec, rep, codes, scales, rotations, weights, w_stride, out, d);
    }
  }
  for (int64_t i = 0; i < heads * rep * d; i += 16) join_pairs(sums + i);
}

// Query heads per KV head known at compile time for the usual groupings.
template <int kBits>
void add_rows(int32_t n, int32_t rep, const PlanarRows& rows, const planar_math::Tables& t, const float* w,
              int64_t w_stride, float* sums, int32_t d) {
  switch (rep) {
    case 1: return add_rows_rep<kBits, 1>(n, rep, rows, t, w, w_stride, sums, d);
    case 2: return add_rows_rep<kBits, 2>(n, rep, rows, t, w, w_stride, sums, d);
    case 4: return add_rows_rep<kBits, 4>(n, rep, rows, t, w, w_stride, sums, d);
    default: return add_rows_rep<kBits, 0>(n, rep, rows, t, w, w_stride, sums, d);
  }
}

#else

// A row decoded group by group with the codec's decoder, then added into each query head's sums.
template <int kBits>
void add_rows(int32_t n, int32_t rep, const PlanarRows& rows, const planar_math::Tables& t, const float* w,
              int64_t w_stride, float* sums, int32_t d) {
  float values[32];
  for (int32_t i = 0; i < n; ++i)
    for (int64_t kv = 0; kv < rows.heads; ++kv) {
      const float* weights = w + kv * rep * w_stride + i;
      if (!any_weight(weights, w_stride, rep, 0)) continue;
      const int64_t at = i * rows.stride + kv * d;
      for (int32_t g = 0; g < d / 32; ++g) {
        planar_math::decode_group(t, rows.codes + at / 8 + 4 * g, rows.scales + at / 2 + 16 * g,
                                  rows.rotations + at / 16 + 2 * g, values);
        for (int32_t r = 0; r < rep; ++r) {
          const float weight = weights[r * w_stride];
          float* o = sums + (kv * rep + r) * d + 32 * g;
          for (int e = 0; e < 32; ++e) o[e] += weight * values[e];
        }
      }
    }
}

#endif

}  // namespace

void add_planar_block(int32_t n, int32_t rep, const PlanarRows& rows, const planar_math::Tables& tables,
                      const float* w, int64_t w_stride, float* sums, int32_t d) {
  if (tables.bits == 3) return add_rows<3>(n, rep, rows, tables, w, w_stride, sums, d);
  add_rows<4>(n, rep, rows, tables, w, w_stride, sums, d);
}

}  // namespace TESSEL_KV_WIDTH
}  // namespace tessel::kv_quant::store_rows
