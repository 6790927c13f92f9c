#include "tcr-norm-rows.h"

#include <cmath>

#include "tcr-half-x8.h"

namespace tessel::tcr::detail {

#if defined(__AVX2__) && defined(__F16C__)

bool norm_rows_supported(std::initializer_list<DT> types) {
  for (DT t : types)
    if (!x8::handles(t)) return false;
  return true;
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

// 1 / sqrt(mean of the squares + eps) of a row, the squares summed as sum_f32 sums them:
// lanes j and 8 + j of the two accumulators are its partial sums j and 8 + j.
float inverse_rms(DT type, const void* row, float eps, int64_t D) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 16 <= D; i += 16) {
    const __m256 s0 = x8::load(type, row, i), s1 = x8::load(type, row, i + 8);
    acc0 = _mm256_add_ps(acc0, rounded(_mm256_mul_ps(s0, s0)));
    acc1 = _mm256_add_ps(acc1, rounded(_mm256_mul_ps(s1, s1)));
  }
  alignas(32) float lanes[16];
  _mm256_store_ps(lanes, acc0);
  _mm256_store_ps(lanes + 8, acc1);
  float total = 0.0f;
  for (float lane : lanes) total += lane;
  for (; i < D; ++i) {
    const float s = x8::load1(type, row, i);
    total += rounded(s * s);
  }
  return 1.0f / std::sqrt(total / float(D) + eps);
}

}  // namespace

void norm_row_f32(DT type, const void* row, const float* weight, float eps, int64_t D, float* out) {
  norm_row_to(type, row, DT::F32, weight, eps, D, DT::F32, out);
}

void norm_row_to(DT type, const void* row, DT weight_type, const void* weight, float eps, int64_t D, DT out_type,
                 void* out) {
  const float inv = inverse_rms(type, row, eps, D);
  const __m256 inv8 = _mm256_set1_ps(inv);
  int64_t i = 0;
  for (; i + 8 <= D; i += 8) {
    __m256 v = _mm256_mul_ps(x8::load(type, row, i), inv8);
    if (weight) v = _mm256_mul_ps(v, x8::load(weight_type, weight, i));
    x8::store(out_type, out, i, v);
  }
  for (; i < D; ++i) {
    float v = x8::load1(type, row, i) * inv;
    if (weight) v = v * x8::load1(weight_type, weight, i);
    x8::store1(out_type, out, i, v);
  }
}

void add_rms_norm_row(const AddNormRowTypes& t, const void* a, const void* b, const void* weight, float eps,
                      int64_t D, void* sum, void* out) {
  int64_t i = 0;
  for (; i + 8 <= D; i += 8) x8::store(t.sum, sum, i, _mm256_add_ps(x8::load(t.a, a, i), x8::load(t.b, b, i)));
  for (; i < D; ++i) x8::store1(t.sum, sum, i, x8::load1(t.a, a, i) + x8::load1(t.b, b, i));
  // The norm reads the sum as stored, like a norm of the added array would.
  norm_row_to(t.sum, sum, t.weight, weight, eps, D, t.out, out);
}

#else

bool norm_rows_supported(std::initializer_list<DT>) { return false; }
void norm_row_f32(DT, const void*, const float*, float, int64_t, float*) {}
void norm_row_to(DT, const void*, DT, const void*, float, int64_t, DT, void*) {}
void add_rms_norm_row(const AddNormRowTypes&, const void*, const void*, const void*, float, int64_t, void*, void*) {}

#endif

}  // namespace tessel::tcr::detail
