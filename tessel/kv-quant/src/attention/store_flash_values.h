#pragma once
// The store flash kernel's value sums over turbo rows: each group of 32 values some packed codes
// and one f32 scale, the codes looked up in a codebook. The 3- and 2-bit rows (the trellis-coded
// ones decode with the same lookup) pack a group's codes as one bit stream, lowest code first,
// in 12 or 8 bytes.

#include <cstdint>

#include "simd_rows.h"

namespace tessel::kv_quant::value_rows {

#ifdef TESSEL_ATTN_AVX2
// outs[r][32g + i] += Σ_t w[r · w_stride + t] · scales[t · scale_stride + g] · value i of group g
// of row t, over n rows (row t at codes + t · stride bytes, its groups group_bytes apart), for NQ
// accumulators at once: the rows added in order, each group of 32 of every accumulator held over
// all the rows. group_values(bytes, v) gives a group's 32 values as four vectors, in the order
// the outputs are kept in. A row of weight 0 for every accumulator adds nothing.
template <int NQ, class GroupValues>
void add_group_rows(int32_t n, const uint8_t* codes, int64_t stride, int64_t group_bytes, const float* scales,
                    int64_t scale_stride, const float* w, int64_t w_stride, float* const* outs, int32_t d,
                    const GroupValues& group_values) {
  for (int32_t g = 0; g < d / 32; ++g) {
    __m256 o[NQ][4];
    for (int r = 0; r < NQ; ++r)
      for (int c = 0; c < 4; ++c) o[r][c] = _mm256_loadu_ps(outs[r] + 32 * g + 8 * c);
    for (int32_t t = 0; t < n; ++t) {
      bool any = false;
      for (int r = 0; r < NQ; ++r) any = any || w[r * w_stride + t] != 0.0f;
      if (!any) continue;
      __m256 v[4];
      group_values(codes + t * stride + group_bytes * g, v);
      // Weights and scale broadcast from memory, off the shuffle port the lookups take.
      const __m256 scale = _mm256_broadcast_ss(scales + t * scale_stride + g);
      for (int r = 0; r < NQ; ++r) {
        const __m256 ws = _mm256_mul_ps(_mm256_broadcast_ss(w + r * w_stride + t), scale);
        for (int c = 0; c < 4; ++c) o[r][c] = _mm256_fmadd_ps(ws, v[c], o[r][c]);
      }
    }
    for (int r = 0; r < NQ; ++r)
      for (int c = 0; c < 4; ++c) _mm256_storeu_ps(outs[r] + 32 * g + 8 * c, o[r][c]);
  }
}
#endif

// add_group_rows over n rows of `bits`-bit codes (3 or 2), for `count` accumulators (1 to 4),
// the values in order; cb holds 2^bits entries, d a multiple of 32.
void add_low_bit_rows(int32_t bits, int32_t count, int32_t n, const uint8_t* codes, int64_t stride,
                      const float* scales, int64_t scale_stride, const float* w, int64_t w_stride, float* const* outs,
                      int32_t d, const float* cb);

}  // namespace tessel::kv_quant::value_rows
