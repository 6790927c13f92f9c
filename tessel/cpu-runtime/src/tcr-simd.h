#pragma once
// Small numeric helpers written so the compiler vectorizes loops over them (no calls, no
// reductions that need reassociation). Explicit SIMD lives in tcr-vec.h, save for a max whose
// selects the compiler leaves scalar.

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace tessel::tcr::detail {

// exp with about 1 ulp of error over the f32 range; 0 below -87.3, +inf above 88.7.
inline float fast_exp(float x) {
  // Ternaries rather than fmin/fmax: those are library calls unless NaN rules are relaxed.
  float xc = x < -87.3f ? -87.3f : x;
  xc = xc > 88.7f ? 88.7f : xc;
  float n = std::floor(xc * 1.44269504088896341f + 0.5f);
  float r = xc - n * 0.693359375f + n * 2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  float y = p * r * r + r + 1.0f;
  int32_t bits = (static_cast<int32_t>(n) + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, 4);
  float out = y * scale;
  out = x < -87.3f ? 0.0f : out;
  out = x > 88.7f ? INFINITY : out;
  return x != x ? x : out;
}

// Sum of the elements, with independent partial sums (vectorizes without reassociation flags).
inline float sum_f32(const float* x, int64_t n) {
  float acc[16] = {};
  int64_t i = 0;
  for (; i + 16 <= n; i += 16)
    for (int j = 0; j < 16; ++j) acc[j] += x[i + j];
  float s = 0.0f;
  for (int j = 0; j < 16; ++j) s += acc[j];
  for (; i < n; ++i) s += x[i];
  return s;
}

inline float max_f32(const float* x, int64_t n) {
  float acc[16];
  int64_t i = 0;
#if defined(__AVX2__)
  // The compiler keeps the sixteen lanes in scalar registers; maxps takes its second operand
  // where the first is not greater (a NaN, an equal value), as the lanes' comparison does.
  __m256 lo = _mm256_set1_ps(-INFINITY), hi = lo;
  for (; i + 16 <= n; i += 16) {
    lo = _mm256_max_ps(_mm256_loadu_ps(x + i), lo);
    hi = _mm256_max_ps(_mm256_loadu_ps(x + i + 8), hi);
  }
  _mm256_storeu_ps(acc, lo);
  _mm256_storeu_ps(acc + 8, hi);
#else
  for (int j = 0; j < 16; ++j) acc[j] = -INFINITY;
  for (; i + 16 <= n; i += 16)
    for (int j = 0; j < 16; ++j) acc[j] = x[i + j] > acc[j] ? x[i + j] : acc[j];
#endif
  float m = -INFINITY;
  for (int j = 0; j < 16; ++j) m = acc[j] > m ? acc[j] : m;
  for (; i < n; ++i) m = x[i] > m ? x[i] : m;
  return m;
}

}  // namespace tessel::tcr::detail
