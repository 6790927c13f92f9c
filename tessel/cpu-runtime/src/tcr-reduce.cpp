// Reductions along one axis and the last-axis row operations (softmax, sorting). Floats
// accumulate in f32 (f64 for f64 input), integers in 64 bits.

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "tcr-kernels.h"
#include "tcr-simd.h"
#include "tcr-thread-pool.h"
#include "tcr-vec.h"

namespace tessel::tcr::detail {
namespace {

// A tensor folded to three extents around one axis, so that element (o, j, i) sits at flat index
// (o * n + j) * inner + i. Shape {2, 3, 4} on axis 1 gives outer 2, n 3, inner 4, and (1, 2, 3)
// lands at (1 * 3 + 2) * 4 + 3 = 23, the last of the 24.
struct AxisView {
  Tensor t;  // row-contiguous
  int64_t outer = 1, n = 1, inner = 1;
};

AxisView axis_view(const Tensor& a, int axis, const char* op) {
  AxisView v;
  int ax = normalize_axis(axis, a.ndim(), op);
  // The flat index holds only for elements in row order, so transposed or sliced inputs are
  // brought to that layout here; t also keeps the buffer alive while workers read it.
  v.t = make_contiguous(a);
  for (int i = 0; i < ax; ++i) v.outer *= a.shape[i];
  v.n = a.shape[ax];
  for (int i = ax + 1; i < a.ndim(); ++i) v.inner *= a.shape[i];
  return v;
}

Shape reduced_shape(const Tensor& a, int axis, bool keepdims) {
  int ax = normalize_axis(axis, a.ndim(), "reduce");
  Shape s = a.shape;
  // Both forms hold outer * inner elements in the same order ({2, 3, 4} on axis 1 becomes {2, 1,
  // 4} or {2, 4}), so the reductions can write to o * inner + i without knowing keepdims.
  if (keepdims) s[ax] = 1;
  else s.erase(s.begin() + ax);
  return s;
}

DT sum_type(DT t) {
  switch (t) {
    // Small integers are widened so their sums don't wrap at 8 or 16 bits: three U8 values of 200
    // give 600.
    case DT::Bool: case DT::U8: case DT::U16: case DT::I8: case DT::I16: return DT::I32;
    default: return t;
  }
}

enum class Red { Sum, Max };

// The unit of work is a chunk of up to 1024 neighbouring inner positions of one outer entry. Each
// unit writes its own output range, so threads share no accumulators. An inner extent of 2500
// makes three chunks, of 1024, 1024 and 452.
template <class C>
void reduce_typed(const AxisView& v, Tensor& out, Red red) {
  DT cdt = std::is_same_v<C, float> ? DT::F32 : std::is_same_v<C, double> ? DT::F64 : DT::I64;
  // The starting value must be the identity of the reduction: it is also what a sum over an empty
  // axis returns.
  const C init = red == Red::Sum ? C(0)
                                 : (std::is_floating_point_v<C> ? -std::numeric_limits<C>::infinity()
                                                                : std::numeric_limits<C>::lowest());
  size_t es = v.t.itemsize();
  const char* base = v.t.bytes();
  constexpr int64_t kChunk = 1024;
  int64_t chunks = (v.inner + kChunk - 1) / kChunk;
  // The grain aims at about 32768 input elements per task: n = 8 with a full chunk gives 32768 /
  // 8192 = 4 units. The inner max keeps an n of 0 from dividing by zero.
  parallel_for(v.outer * chunks, std::max<int64_t>(1, 32768 / std::max<int64_t>(1, v.n * std::min(v.inner, kChunk))),
               [&](int64_t u0, int64_t u1) {
    // row serves both paths below, so it is sized for the larger need: a block of up to 4096
    // entries along the axis, or one chunk across it.
    std::vector<C> acc(std::min(v.inner, kChunk)), row(std::max(std::min(v.inner, kChunk), std::min<int64_t>(v.n, 4096)));
    for (int64_t u = u0; u < u1; ++u) {
      int64_t o = u / chunks, c0 = (u % chunks) * kChunk;
      int64_t m = std::min(kChunk, v.inner - c0);
      // With inner 1 there is a single chunk per outer entry, so u equals o and c0 is 0.
      if (v.inner == 1) {
        // Reduce one contiguous row in blocks.
        C total = init;
        // Block bounds depend on n alone and a row is never divided between threads, so the
        // rounding of a float sum doesn't change with how the pool splits the work.
        for (int64_t j0 = 0; j0 < v.n; j0 += 4096) {
          int64_t cnt = std::min<int64_t>(4096, v.n - j0);
          convert(v.t.dtype, base + (o * v.n + j0) * int64_t(es), 1, cdt, row.data(), cnt);
          C part;
          if constexpr (std::is_same_v<C, float>) {
            part = red == Red::Sum ? sum_f32(row.data(), cnt) : max_f32(row.data(), cnt);
          } else {
            part = init;
            for (int64_t i = 0; i < cnt; ++i) part = red == Red::Sum ? part + row[i] : std::max(part, row[i]);
          }
          total = red == Red::Sum ? total + part : std::max(total, part);
        }
        convert(cdt, &total, 1, out.dtype, out.bytes() + o * int64_t(out.itemsize()), 1);
        continue;
      }
      std::fill(acc.begin(), acc.begin() + m, init);
      // Going along the axis outside and across the chunk inside reads adjacent elements in runs,
      // where finishing one output at a time would jump inner elements per step.
      for (int64_t j = 0; j < v.n; ++j) {
        convert(v.t.dtype, base + ((o * v.n + j) * v.inner + c0) * int64_t(es), 1, cdt, row.data(), m);
        if (red == Red::Sum)
          for (int64_t i = 0; i < m; ++i) acc[i] += row[i];
        else
          for (int64_t i = 0; i < m; ++i) acc[i] = std::max(acc[i], row[i]);
      }
      // Rounding to the output type happens once, after the last row; half floats are accumulated
      // in f32 until then.
      convert(cdt, acc.data(), 1, out.dtype, out.bytes() + (o * v.inner + c0) * int64_t(out.itemsize()), m);
    }
  });
}

void reduce(const AxisView& v, Tensor& out, Red red, DT work) {
  // This return has to come before the max check: max over axis 0 of {0, 0} yields an empty
  // result, while {0, 3} has three outputs with nothing to take a maximum of and fails.
  if (out.size() == 0) return;
  if (v.n == 0 && red == Red::Max) fail("[max] Cannot max reduce zero size array.");
  // The accumulator follows `work`, which is the output type for sums and the input type for
  // maxima. Bool and integer types end up in the int64_t case.
  if (work == DT::F64) reduce_typed<double>(v, out, red);
  else if (dt_is_float(work)) reduce_typed<float>(v, out, red);
  else reduce_typed<int64_t>(v, out, red);
}

// Loads row r of the last axis as C values (f32 for floats, f64 for integer data).
struct RowReader {
  Tensor t;
  int64_t n = 0, rows = 0;
  explicit RowReader(const Tensor& a) : t(make_contiguous(a)) {
    // A 0-d tensor counts as one row of one entry, and an empty last axis as no rows, which avoids
    // the division by zero.
    n = a.ndim() == 0 ? 1 : a.shape.back();
    rows = n == 0 ? 0 : t.size() / n;
  }
  // C must be float or double, since anything but float is filled with f64 values. Softmax reads
  // floats; the sorts read doubles.
  template <class C>
  void read(int64_t r, C* dst) const {
    DT cdt = std::is_same_v<C, float> ? DT::F32 : DT::F64;
    convert(t.dtype, t.bytes() + r * n * int64_t(t.itemsize()), 1, cdt, dst, n);
  }
};

}  // namespace

Tensor sum_axis(const Tensor& a, int axis, bool keepdims) {
  AxisView v = axis_view(a, axis, "sum");
  Tensor out = new_tensor(sum_type(a.dtype), reduced_shape(a, axis, keepdims));
  reduce(v, out, Red::Sum, out.dtype);
  return out;
}

Tensor max_axis(const Tensor& a, int axis, bool keepdims) {
  AxisView v = axis_view(a, axis, "max");
  Tensor out = new_tensor(a.dtype, reduced_shape(a, axis, keepdims));
  reduce(v, out, Red::Max, a.dtype);
  return out;
}

// The first position of the largest value in x[0, n) (a NaN counts as larger than anything,
// the first NaN wins), as a pair (position, value); the value is NaN when a NaN won.
struct ArgMax {
  int64_t at = 0;
  float value = -INFINITY;
};

#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
// Eight entries from x as f32 whatever the build's vector width (vec::load's on 8 lanes).
inline __m256 load8_f32(const float* x) { return _mm256_loadu_ps(x); }
// A bf16 is the upper half of an f32, so widening and shifting by 16 is exact: 0x3F80 becomes
// 0x3F800000, which is 1.0.
inline __m256 load8_f32(const bf16_t* x) {
  const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x));
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
}
inline __m256 load8_f32(const f16_t* x) { return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x))); }
#endif

// Scans x[b, e), which must not be empty because x[b] is read at once. The position returned
// counts from x, not from b, so results for different parts of a row can be merged directly.
template <class T>
ArgMax argmax_run(const T* x, int64_t b, int64_t e) {
  ArgMax best{b, vec::scalar(x + b)};
  // Nothing compares greater than a NaN, so one in first place has to be returned here.
  if (best.value != best.value) return best;
  int64_t i = b + 1;
#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
  // Eight lanes each keep their own first maximum; a NaN anywhere sends the block to the
  // scalar scan below, which stops at it.
  if (e - i >= 16) {
    // Every lane starts from the first entry and its position, so a lane that meets nothing larger
    // reports b. Positions are held in 32 bits, which limits e to that range.
    __m256 bv = _mm256_set1_ps(best.value);
    __m256i bi = _mm256_set1_epi32(int32_t(b));
    __m256i idx = _mm256_add_epi32(_mm256_set1_epi32(int32_t(i)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256i step = _mm256_set1_epi32(8);
    for (; i + 8 <= e; i += 8) {
      const __m256 v = load8_f32(x + i);
      // Leaving before bv and idx are updated keeps i at the start of this block, so the scalar
      // loop goes over it again and finds the NaN's exact position.
      if (_mm256_movemask_ps(_mm256_cmp_ps(v, v, _CMP_UNORD_Q)) != 0) break;
      // Strictly greater, so an equal later value doesn't replace a lane's earlier position.
      const __m256 gt = _mm256_cmp_ps(v, bv, _CMP_GT_OQ);
      bv = _mm256_blendv_ps(bv, v, gt);
      bi = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(bi), _mm256_castsi256_ps(idx), gt));
      idx = _mm256_add_epi32(idx, step);
    }
    alignas(32) float lv[8];
    alignas(32) int32_t li[8];
    _mm256_store_ps(lv, bv);
    _mm256_store_si256(reinterpret_cast<__m256i*>(li), bi);
    // Lane order is not position order, so ties need the position test. With b = 0, lane 0 sees 1,
    // 9, 17 and lane 1 sees 2, 10, 18; if the maximum is at both 2 and 9, lane 0 offers 9 first
    // and lane 1 then wins with 2.
    for (int l = 0; l < 8; ++l)
      if (lv[l] > best.value || (lv[l] == best.value && li[l] < best.at)) best = ArgMax{li[l], lv[l]};
  }
#endif
  for (; i < e; ++i) {
    const float v = vec::scalar(x + i);
    if (v != v) return ArgMax{i, v};
    if (v > best.value) best = ArgMax{i, v};
  }
  return best;
}

// argmax of each of `rows` contiguous float rows of n entries from x into dst, long rows (a
// vocabulary) split over the pool: the parts of every row share one job, so a verify pass's
// rows cost one wake-up rather than one each.
template <class T>
void argmax_rows(const T* x, int64_t rows, int64_t n, uint32_t* dst) {
  constexpr int64_t kPart = 16384;
  // Rounded up: n = 40000 gives 3 parts, the last of 7232 entries.
  const int64_t parts = (n + kPart - 1) / kPart;
  if (parts <= 1) {
    for (int64_t o = 0; o < rows; ++o) dst[o] = uint32_t(argmax_run(x + o * n, 0, n).at);
    return;
  }
  // One slot per part, with row o's parts at o * parts, so workers write without locking.
  std::vector<ArgMax> found(static_cast<size_t>(rows * parts));
  parallel_for(rows * parts, 1, [&](int64_t u0, int64_t u1) {
    for (int64_t u = u0; u < u1; ++u) {
      const int64_t o = u / parts, p = u % parts;
      found[size_t(u)] = argmax_run(x + o * n, p * kPart, std::min(n, (p + 1) * kPart));
    }
  });
  for (int64_t o = 0; o < rows; ++o) {
    const ArgMax* f = found.data() + o * parts;
    ArgMax best = f[0];
    // Parts are merged in position order with a strict comparison, so the earlier part wins a tie
    // and the first part holding a NaN ends the search, just as one scan of the row would.
    for (int64_t p = 0; p < parts; ++p) {
      if (best.value != best.value) break;
      if (f[p].value != f[p].value || f[p].value > best.value) best = f[p];
    }
    dst[o] = uint32_t(best.at);
  }
}

Tensor argmax_axis(const Tensor& a, int axis, bool keepdims) {
  AxisView v = axis_view(a, axis, "argmax");
  if (v.n == 0) fail("[argmax] Cannot argmax reduce zero size array.");
  Tensor out = new_tensor(DT::U32, reduced_shape(a, axis, keepdims));
  uint32_t* dst = out.ptr<uint32_t>();
  size_t es = v.t.itemsize();
  if (v.inner == 1 && (v.t.dtype == DT::F32 || v.t.dtype == DT::BF16 || v.t.dtype == DT::F16)) {
    const char* rows = v.t.bytes();
    switch (v.t.dtype) {
      case DT::BF16: argmax_rows(reinterpret_cast<const bf16_t*>(rows), v.outer, v.n, dst); break;
      case DT::F16: argmax_rows(reinterpret_cast<const f16_t*>(rows), v.outer, v.n, dst); break;
      default: argmax_rows(reinterpret_cast<const float*>(rows), v.outer, v.n, dst); break;
    }
    return out;
  }
  parallel_for(v.outer * v.inner, std::max<int64_t>(1, 16384 / v.n), [&](int64_t u0, int64_t u1) {
    std::vector<double> col(v.n);
    for (int64_t u = u0; u < u1; ++u) {
      int64_t o = u / v.inner, i = u % v.inner;
      // Gathers one column by stepping inner elements. For {2, 3, 4} on axis 1, u = 6 means o = 1,
      // i = 2 and reads elements 14, 18 and 22.
      convert(v.t.dtype, v.t.bytes() + (o * v.n * v.inner + i) * int64_t(es), v.inner, DT::F64, col.data(), v.n);
      int64_t best = 0;
      for (int64_t j = 1; j < v.n; ++j)
        if (col[j] > col[best] || (col[j] != col[j] && col[best] == col[best])) best = j;
      dst[u] = static_cast<uint32_t>(best);
    }
  });
  return out;
}

Tensor softmax_last(const Tensor& a) {
  if (a.ndim() == 0) fail("[softmax] requires an array with at least one dimension.");
  // Integer input gives F32 output. The work is done in f32 for every type, so an F64 result
  // carries f32 precision.
  DT out_type = dt_is_float(a.dtype) ? a.dtype : DT::F32;
  RowReader rr(a);
  Tensor out = new_tensor(out_type, a.shape);
  // Needed before the grain below, which divides by the row length.
  if (rr.rows == 0) return out;
  parallel_for(rr.rows, std::max<int64_t>(1, 8192 / rr.n), [&](int64_t r0, int64_t r1) {
    // F32 rows are worked in the output itself; other types through one row of f32.
    const bool in_place = out_type == DT::F32;
    std::vector<float> work(in_place ? 0 : size_t(rr.n));
    for (int64_t r = r0; r < r1; ++r) {
      float* row = in_place ? out.ptr<float>() + r * rr.n : work.data();
      rr.read(r, row);
      // Subtracting the maximum makes the largest exponent 0. For {1000, 1000} both terms become 1
      // and the result is 0.5 each, where exp(1000) would overflow f32.
      float m = max_f32(row, rr.n);
      if (m == -INFINITY) m = 0.0f;  // a fully masked row gives zeros' softmax (uniform NaN-free)
      float inv = 1.0f / vec::exp_shifted_sum(row, rr.n, m);
      for (int64_t i = 0; i < rr.n; ++i) row[i] *= inv;
      if (!in_place) convert(DT::F32, row, 1, out_type, out.bytes() + r * rr.n * int64_t(out.itemsize()), rr.n);
    }
  });
  return out;
}

// Returns positions, not values: {3, 1, 2} gives {1, 2, 0}. The stable sort keeps equal values in
// input order.
Tensor argsort_last(const Tensor& a) {
  if (a.ndim() == 0) fail("[argsort] requires an array with at least one dimension.");
  RowReader rr(a);
  Tensor out = new_tensor(DT::U32, a.shape);
  uint32_t* dst = out.ptr<uint32_t>();
  parallel_for(rr.rows, 1, [&](int64_t r0, int64_t r1) {
    std::vector<double> row(rr.n);
    for (int64_t r = r0; r < r1; ++r) {
      rr.read(r, row.data());
      uint32_t* idx = dst + r * rr.n;
      std::iota(idx, idx + rr.n, 0u);
      std::stable_sort(idx, idx + rr.n, [&](uint32_t x, uint32_t y) {
        double vx = row[x], vy = row[y];
        // A plain < would treat NaN as equal to every number, which breaks the ordering
        // std::stable_sort requires. Here numbers precede NaNs and two NaNs tie.
        if (vy != vy) return vx == vx;  // NaN sorts last
        return vx < vy;
      });
    }
  });
  return out;
}

// Only slot k is settled as a full sort would have it; smaller or equal values come before it and
// larger or equal ones after, in no particular order. For {5, 1, 4, 2} and kth 1, the result
// starts 1, 3 and then holds 0 and 2 either way round.
Tensor argpartition_last(const Tensor& a, int kth) {
  if (a.ndim() == 0) fail("[argpartition] requires an array with at least one dimension.");
  RowReader rr(a);
  int64_t k = kth < 0 ? kth + rr.n : kth;
  // An empty row fails here too, as no k is in range when n is 0.
  if (k < 0 || k >= rr.n)
    fail("[argpartition] Received invalid kth " + std::to_string(kth) + " along axis -1 for array with shape: " +
         shape_text(a.shape));
  Tensor out = new_tensor(DT::U32, a.shape);
  uint32_t* dst = out.ptr<uint32_t>();
  parallel_for(rr.rows, 1, [&](int64_t r0, int64_t r1) {
    std::vector<double> row(rr.n);
    for (int64_t r = r0; r < r1; ++r) {
      rr.read(r, row.data());
      uint32_t* idx = dst + r * rr.n;
      std::iota(idx, idx + rr.n, 0u);
      std::nth_element(idx, idx + k, idx + rr.n, [&](uint32_t x, uint32_t y) {
        double vx = row[x], vy = row[y];
        if (vy != vy) return vx == vx;
        return vx < vy;
      });
    }
  });
  return out;
}

}  // namespace tessel::tcr::detail
