#pragma once
// Whole-row decodes of packed iso and rotor token-heads for the split-K decode kernels: a run of
// token-heads of one KV head, `stride` apart in the store, decoded in one go with the machine's
// SIMD. Every value comes out as the same float as the CPU codecs' decoders give (the same
// products and sums in the same order, no contraction), so attention over a store sees exactly
// the rows the store would decode to.

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__AVX512F__) || (defined(__AVX2__) && defined(__FMA__))
#include <immintrin.h>
#endif

#include "simd_width.h"

namespace tessel::kv_quant::flash_rows {

// Rows are padded to a multiple of 16 floats; the padding is never written.
inline int32_t padded(int32_t n) { return (n + 15) / 16 * 16; }

// A rotor table laid out for whole-row decodes: per component (s, b12, b13, b23), one float per
// block position, padded to a multiple of 16 with the identity rotor.
struct RotorLanes {
  int32_t n_groups = 0, padded_groups = 0;
  std::vector<float> s, b12, b13, b23;
};
inline RotorLanes rotor_lanes(const float* rotors, int32_t n_groups) {
  RotorLanes lanes;
  lanes.n_groups = n_groups;
  lanes.padded_groups = padded(n_groups);
  const auto size = static_cast<size_t>(lanes.padded_groups);
  lanes.s.assign(size, 1.0f);
  lanes.b12.assign(size, 0.0f);
  lanes.b13.assign(size, 0.0f);
  lanes.b23.assign(size, 0.0f);
  for (int32_t g = 0; g < n_groups; ++g) {
    lanes.s[g] = rotors[4 * g];
    lanes.b12[g] = rotors[4 * g + 1];
    lanes.b13[g] = rotors[4 * g + 2];
    lanes.b23[g] = rotors[4 * g + 3];
  }
  return lanes;
}

// The grouped position of natural slot i (i < 3 · n_groups).
inline int32_t rotor_grouped_slot(int32_t i, int32_t padded_groups) { return (i % 3) * padded_groups + i / 3; }

inline namespace TESSEL_KV_WIDTH {

// Iso rows: head_dim values each, in their natural order, at out + i · row_stride.
void iso_decode_rows(const uint32_t* codes, const float* scales, const float* norms, int64_t first, int64_t stride,
                     int32_t count, int32_t head_dim, uint8_t bits, float* out, int32_t row_stride);

// Rotor rows in the grouped order: component k of block g at k · padded_groups + g (3 ·
// padded_groups floats a row). Slots at or past head_dim hold what their block decodes to.
void rotor_decode_rows(const uint32_t* codes, const float* scales, const float* norms, const RotorLanes& rotors,
                       int64_t first, int64_t stride, int32_t count, uint8_t bits, float* out, int32_t row_stride);

// q · k over n floats (n a multiple of 16 on the SIMD paths; rows are padded so). The sum's order
// is the SIMD lanes', not a serial one.
inline float dot(const float* a, const float* b, int32_t n) {
#if defined(__AVX512F__)
  __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
  int32_t i = 0;
  for (; i + 32 <= n; i += 32) {
    s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), s0);
    s1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), s1);
  }
  for (; i + 16 <= n; i += 16) s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), s0);
  float total = _mm512_reduce_add_ps(_mm512_add_ps(s0, s1));
  for (; i < n; ++i) total += a[i] * b[i];
  return total;
#elif defined(__AVX2__) && defined(__FMA__)
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  int32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, _mm256_add_ps(s0, s1));
  float total = 0.0f;
  for (float x : lanes) total += x;
  for (; i < n; ++i) total += a[i] * b[i];
  return total;
#else
  float total = 0.0f;
  for (int32_t i = 0; i < n; ++i) total += a[i] * b[i];
  return total;
#endif
}

}  // namespace TESSEL_KV_WIDTH

}  // namespace tessel::kv_quant::flash_rows
