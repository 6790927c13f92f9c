// Hot loop of vector search; compiled with native SIMD.

#include "vector_store.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace quarry {

float dot_product(const float* a, const float* b, size_t n) {
  float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
  for (size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

float dot_product_i8(const float* a, const int8_t* b, size_t n) {
  size_t i = 0;
  float sum = 0.0f;
#if defined(__FMA__) && defined(__AVX2__)
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  // Sixteen bytes at a time are widened to two groups of eight floats, each with its own running
  // sum. With n = 20, this loop takes 16 elements and the scalar loop the last 4.
  for (; i + 16 <= n; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    const __m256 b0 = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes));
    const __m256 b1 = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(bytes, 8)));
    acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), b0, acc0);
    acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), b1, acc1);
  }
  const __m256 acc = _mm256_add_ps(acc0, acc1);
  // Folds eight partial sums to four, then two, then one.
  __m128 half = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  half = _mm_add_ps(half, _mm_movehl_ps(half, half));
  half = _mm_add_ss(half, _mm_shuffle_ps(half, half, 1));
  sum = _mm_cvtss_f32(half);
#endif
  // Without FMA and AVX2, i is still 0 and this loop does all the work.
  for (; i < n; ++i) sum += a[i] * static_cast<float>(b[i]);
  return sum;
}

}  // namespace quarry
