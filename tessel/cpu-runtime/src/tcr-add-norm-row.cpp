#include "tcr-add-norm-row.h"

#include <cmath>

#include "tcr-half-x8.h"

namespace tessel::tcr::detail {

#if defined(__AVX2__) && defined(__F16C__)

bool add_norm_row_supported(const AddNormRowTypes& t, bool weighted) {
  return x8::handles(t.a) && x8::handles(t.b) && x8::handles(t.sum) && x8::handles(t.out) &&
         (!weighted || x8::handles(t.weight));
}

namespace {

// A square kept as its own rounded product: added into a sum it must not fuse into one
// multiply-add, or the sum would differ from squaring the row first and summing after.
inline __m256 rounded(__m256 v) {
  asm("" : "+x"(v));
  return v;
}

inline float rounded(float v) {
  asm("" : "+x"(v));
  return v;
}

}  // namespace

void add_rms_norm_row(const AddNormRowTypes& t, const void* a, const void* b, const void* weight, float eps,
                      int64_t D, void* sum, void* out) {
  // Lanes j and 8 + j of the two accumulators are sum_f32's partial sums j and 8 + j.
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 16 <= D; i += 16) {
    x8::store(t.sum, sum, i, _mm256_add_ps(x8::load(t.a, a, i), x8::load(t.b, b, i)));
    x8::store(t.sum, sum, i + 8, _mm256_add_ps(x8::load(t.a, a, i + 8), x8::load(t.b, b, i + 8)));
    // The norm reads the sum as stored, like a norm of the added array would.
    const __m256 s0 = x8::load(t.sum, sum, i), s1 = x8::load(t.sum, sum, i + 8);
    acc0 = _mm256_add_ps(acc0, rounded(_mm256_mul_ps(s0, s0)));
    acc1 = _mm256_add_ps(acc1, rounded(_mm256_mul_ps(s1, s1)));
  }
  alignas(32) float lanes[16];
  _mm256_store_ps(lanes, acc0);
  _mm256_store_ps(lanes + 8, acc1);
  float total = 0.0f;
  for (float lane : lanes) total += lane;
  for (; i < D; ++i) {
    x8::store1(t.sum, sum, i, x8::load1(t.a, a, i) + x8::load1(t.b, b, i));
    const float s = x8::load1(t.sum, sum, i);
    total += rounded(s * s);
  }
  const float inv = 1.0f / std::sqrt(total / float(D) + eps);

  const __m256 inv8 = _mm256_set1_ps(inv);
  i = 0;
  for (; i + 8 <= D; i += 8) {
    __m256 v = _mm256_mul_ps(x8::load(t.sum, sum, i), inv8);
    if (weight) v = _mm256_mul_ps(v, x8::load(t.weight, weight, i));
    x8::store(t.out, out, i, v);
  }
  for (; i < D; ++i) {
    float v = x8::load1(t.sum, sum, i) * inv;
    if (weight) v = v * x8::load1(t.weight, weight, i);
    x8::store1(t.out, out, i, v);
  }
}

#else

bool add_norm_row_supported(const AddNormRowTypes&, bool) { return false; }
void add_rms_norm_row(const AddNormRowTypes&, const void*, const void*, const void*, float, int64_t, void*, void*) {}

#endif

}  // namespace tessel::tcr::detail
