// The store flash kernel's value sums over 3- and 2-bit turbo rows. With AVX2 a group's codes
// come out of its bit stream eight at a time as lane indices (one broadcast and one variable
// shift per eight), and one permute of the codebook, which fits a register at both widths, turns
// them into values.

#include "store_flash_values.h"

#include <cstring>

namespace tessel::kv_quant::value_rows {
namespace {

#ifdef TESSEL_ATTN_AVX2
// Four bytes at p, in every lane (a broadcast straight from memory, off the shuffle port).
inline __m256i word_in_lanes(const uint8_t* p) {
  int32_t word;
  std::memcpy(&word, p, 4);
  return _mm256_set1_epi32(word);
}

// The 32 codes of one group as four vectors of eight lane indices, in order: eight codes of BITS
// bits from the four bytes that hold them, the last eight from the group's last four bytes
// (nothing past the group is read).
template <int BITS>
inline void group_indices(const uint8_t* group, __m256i (&idx)[4]) {
  const __m256i mask = _mm256_set1_epi32((1 << BITS) - 1);
  const __m256i shifts = BITS == 3 ? _mm256_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21)
                                   : _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14);
  // The last eight codes start 8 (3 bits) or 16 (2 bits) bits into the group's last four bytes.
  const __m256i last = _mm256_add_epi32(shifts, _mm256_set1_epi32(BITS == 3 ? 8 : 16));
  for (int c = 0; c < 3; ++c)
    idx[c] = _mm256_and_si256(_mm256_srlv_epi32(word_in_lanes(group + BITS * c), shifts), mask);
  idx[3] = _mm256_and_si256(_mm256_srlv_epi32(word_in_lanes(group + 4 * BITS - 4), last), mask);
}

template <int NQ, int BITS>
void add_block(int32_t n, const uint8_t* codes, int64_t stride, const float* scales, int64_t scale_stride,
               const float* w, int64_t w_stride, float* const* outs, int32_t d, const float* cb) {
  float table[8] = {};
  std::memcpy(table, cb, sizeof(float) * (1u << BITS));
  const __m256 book = _mm256_loadu_ps(table);
  add_group_rows<NQ>(n, codes, stride, 4 * BITS, scales, scale_stride, w, w_stride, outs, d,
                     [&](const uint8_t* group, __m256 (&v)[4]) {
                       __m256i idx[4];
                       group_indices<BITS>(group, idx);
                       for (int c = 0; c < 4; ++c) v[c] = _mm256_permutevar8x32_ps(book, idx[c]);
                     });
}

template <int BITS>
void add_counted(int32_t count, int32_t n, const uint8_t* codes, int64_t stride, const float* scales,
                 int64_t scale_stride, const float* w, int64_t w_stride, float* const* outs, int32_t d,
                 const float* cb) {
  switch (count) {
    case 1: return add_block<1, BITS>(n, codes, stride, scales, scale_stride, w, w_stride, outs, d, cb);
    case 2: return add_block<2, BITS>(n, codes, stride, scales, scale_stride, w, w_stride, outs, d, cb);
    case 3: return add_block<3, BITS>(n, codes, stride, scales, scale_stride, w, w_stride, outs, d, cb);
    default: return add_block<4, BITS>(n, codes, stride, scales, scale_stride, w, w_stride, outs, d, cb);
  }
}
#endif

}  // namespace

void add_low_bit_rows(int32_t bits, int32_t count, int32_t n, const uint8_t* codes, int64_t stride, const float* scales,
                      int64_t scale_stride, const float* w, int64_t w_stride, float* const* outs, int32_t d,
                      const float* cb) {
#ifdef TESSEL_ATTN_AVX2
  if (bits == 3) return add_counted<3>(count, n, codes, stride, scales, scale_stride, w, w_stride, outs, d, cb);
  return add_counted<2>(count, n, codes, stride, scales, scale_stride, w, w_stride, outs, d, cb);
#else
  const int64_t group_bytes = 4 * bits;
  for (int32_t t = 0; t < n; ++t) {
    bool any = false;
    for (int32_t r = 0; r < count; ++r) any = any || w[r * w_stride + t] != 0.0f;
    if (!any) continue;
    for (int32_t g = 0; g < d / 32; ++g) {
      const uint8_t* group = codes + t * stride + g * group_bytes;
      const float scale = scales[t * scale_stride + g];
      for (int32_t r = 0; r < count; ++r) {
        const float ws = w[r * w_stride + t] * scale;
        for (int32_t i = 0; i < 32; ++i) outs[r][32 * g + i] += ws * cb[code_in_stream(group, i, bits)];
      }
    }
  }
#endif
}

}  // namespace tessel::kv_quant::value_rows
