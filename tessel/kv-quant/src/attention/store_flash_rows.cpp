// The store flash kernel's q8 row loops at the build's width.

#include "store_flash_rows.h"

#include <algorithm>

#include "tessel/simd/vec.h"

namespace tessel::kv_quant::store_rows {
inline namespace TESSEL_KV_WIDTH {

namespace {

using namespace tessel::simd;

template <int R, int C>
void dots(const float* const* qs, const int8_t* const* codes, const float* const* scales, int32_t d,
          float (*out)[4]) {
  const int32_t width = std::min(d, 128);
  float total[R][C] = {};
  for (int32_t g = 0; g < d; g += width) {
    V acc[R][C];
    for (auto& row : acc)
      for (V& a : row) a = zero();
    for (int32_t i = g; i < g + width; i += kLanes) {
      V key[R];
      for (int j = 0; j < R; ++j) key[j] = load_i8(codes[j] + i);
      for (int r = 0; r < C; ++r) {
        const V q = load(qs[r] + i);
        for (int j = 0; j < R; ++j) acc[j][r] = fma(q, key[j], acc[j][r]);
      }
    }
    for (int j = 0; j < R; ++j)
      for (int r = 0; r < C; ++r) total[j][r] += hsum(acc[j][r]) * scales[j][g / 128];
  }
  for (int j = 0; j < R; ++j)
    for (int r = 0; r < C; ++r) out[j][r] = total[j][r];
}

// outs[r][i] += Σ_t mult[g][r][t] · codes[t · stride + i] over n rows, for C accumulators; a
// tile of T vectors of every accumulator stays in registers over all the rows.
template <int C>
void add_block(int32_t n, const int8_t* codes, int64_t stride, const float* mult, int64_t mult_stride,
               float* const* outs, int32_t d) {
  constexpr int T = C <= 2 ? 4 : 2;
  const int32_t width = std::min(d, 128);
  for (int32_t g = 0; g < d; g += width) {
    const float* m = mult + int64_t(g / width) * C * mult_stride;
    for (int32_t c0 = g; c0 < g + width; c0 += T * kLanes) {
      V acc[C][T];
      for (int r = 0; r < C; ++r)
        for (int k = 0; k < T; ++k) acc[r][k] = load(outs[r] + c0 + k * kLanes);
      for (int32_t t = 0; t < n; ++t) {
        const int8_t* row = codes + t * stride + c0;
        V v[T];
        for (int k = 0; k < T; ++k) v[k] = load_i8(row + k * kLanes);
        for (int r = 0; r < C; ++r) {
          const V x = set1(m[r * mult_stride + t]);
          for (int k = 0; k < T; ++k) acc[r][k] = fma(x, v[k], acc[r][k]);
        }
      }
      for (int r = 0; r < C; ++r)
        for (int k = 0; k < T; ++k) store(outs[r] + c0 + k * kLanes, acc[r][k]);
    }
  }
}

// f<R, C> for counts known only at run time.
template <template <int, int> class F, class... Args>
void by_counts(int32_t rows, int32_t count, Args... args) {
  auto with_rows = [&]<int R>() {
    switch (count) {
      case 1: return F<R, 1>::run(args...);
      case 2: return F<R, 2>::run(args...);
      case 3: return F<R, 3>::run(args...);
      default: return F<R, 4>::run(args...);
    }
  };
  switch (rows) {
    case 1: return with_rows.template operator()<1>();
    case 2: return with_rows.template operator()<2>();
    case 3: return with_rows.template operator()<3>();
    default: return with_rows.template operator()<4>();
  }
}

template <int R, int C>
struct Dots {
  static void run(const float* const* qs, const int8_t* const* codes, const float* const* scales, int32_t d,
                  float (*out)[4]) {
    dots<R, C>(qs, codes, scales, d, out);
  }
};

}  // namespace

void add_q8_block(int32_t n, int32_t count, const int8_t* codes, int64_t stride, const float* mult,
                  int64_t mult_stride, float* const* outs, int32_t d) {
  switch (count) {
    case 1: return add_block<1>(n, codes, stride, mult, mult_stride, outs, d);
    case 2: return add_block<2>(n, codes, stride, mult, mult_stride, outs, d);
    case 3: return add_block<3>(n, codes, stride, mult, mult_stride, outs, d);
    default: return add_block<4>(n, codes, stride, mult, mult_stride, outs, d);
  }
}

void q8_dots(int32_t rows, int32_t count, const float* const* qs, const int8_t* const* codes,
             const float* const* scales, int32_t d, float (*out)[4]) {
  by_counts<Dots>(rows, count, qs, codes, scales, d, out);
}

}  // namespace TESSEL_KV_WIDTH
}  // namespace tessel::kv_quant::store_rows
