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

template <int R, int C>
void adds(const int8_t* const* codes, const float* const* scales, const float (*w)[4], float* const* outs,
          int32_t d) {
  const int32_t width = std::min(d, 128);
  for (int32_t g = 0; g < d; g += width) {
    V ws[R][C];
    for (int j = 0; j < R; ++j)
      for (int r = 0; r < C; ++r) ws[j][r] = set1(w[j][r] * scales[j][g / 128]);
    for (int32_t i = g; i < g + width; i += kLanes) {
      V v[R];
      for (int j = 0; j < R; ++j) v[j] = load_i8(codes[j] + i);
      for (int r = 0; r < C; ++r) {
        V o = load(outs[r] + i);
        for (int j = 0; j < R; ++j) o = fma(ws[j][r], v[j], o);
        store(outs[r] + i, o);
      }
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

template <int R, int C>
struct Adds {
  static void run(const int8_t* const* codes, const float* const* scales, const float (*w)[4], float* const* outs,
                  int32_t d) {
    adds<R, C>(codes, scales, w, outs, d);
  }
};

}  // namespace

void q8_dots(int32_t rows, int32_t count, const float* const* qs, const int8_t* const* codes,
             const float* const* scales, int32_t d, float (*out)[4]) {
  by_counts<Dots>(rows, count, qs, codes, scales, d, out);
}

void add_q8(int32_t rows, int32_t count, const int8_t* const* codes, const float* const* scales, const float (*w)[4],
            float* const* outs, int32_t d) {
  by_counts<Adds>(rows, count, codes, scales, w, outs, d);
}

}  // namespace TESSEL_KV_WIDTH
}  // namespace tessel::kv_quant::store_rows
