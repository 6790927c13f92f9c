// Hot loop of vector search; compiled with native SIMD.

#include "vector_store.h"

namespace quarry {

float dot_product(const float* a, const float* b, size_t n) {
  float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
  for (size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

}  // namespace quarry
