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

struct AxisView {
  Tensor t;  // row-contiguous
  int64_t outer = 1, n = 1, inner = 1;
};

AxisView axis_view(const Tensor& a, int axis, const char* op) {
  AxisView v;
  int ax = normalize_axis(axis, a.ndim(), op);
  v.t = make_contiguous(a);
  for (int i = 0; i < ax; ++i) v.outer *= a.shape[i];
  v.n = a.shape[ax];
  for (int i = ax + 1; i < a.ndim(); ++i) v.inner *= a.shape[i];
  return v;
}

Shape reduced_shape(const Tensor& a, int axis, bool keepdims) {
  int ax = normalize_axis(axis, a.ndim(), "reduce");
  Shape s = a.shape;
  if (keepdims) s[ax] = 1;
  else s.erase(s.begin() + ax);
  return s;
}

DT sum_type(DT t) {
  switch (t) {
    case DT::Bool: case DT::U8: case DT::U16: case DT::I8: case DT::I16: return DT::I32;
    default: return t;
  }
}

enum class Red { Sum, Max };

template <class C>
void reduce_typed(const AxisView& v, Tensor& out, Red red) {
  DT cdt = std::is_same_v<C, float> ? DT::F32 : std::is_same_v<C, double> ? DT::F64 : DT::I64;
  const C init = red == Red::Sum ? C(0)
                                 : (std::is_floating_point_v<C> ? -std::numeric_limits<C>::infinity()
                                                                : std::numeric_limits<C>::lowest());
  size_t es = v.t.itemsize();
  const char* base = v.t.bytes();
  constexpr int64_t kChunk = 1024;
  int64_t chunks = (v.inner + kChunk - 1) / kChunk;
  parallel_for(v.outer * chunks, std::max<int64_t>(1, 32768 / std::max<int64_t>(1, v.n * std::min(v.inner, kChunk))),
               [&](int64_t u0, int64_t u1) {
    std::vector<C> acc(std::min(v.inner, kChunk)), row(std::max(std::min(v.inner, kChunk), std::min<int64_t>(v.n, 4096)));
    for (int64_t u = u0; u < u1; ++u) {
      int64_t o = u / chunks, c0 = (u % chunks) * kChunk;
      int64_t m = std::min(kChunk, v.inner - c0);
      if (v.inner == 1) {
        // Reduce one contiguous row in blocks.
        C total = init;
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
      for (int64_t j = 0; j < v.n; ++j) {
        convert(v.t.dtype, base + ((o * v.n + j) * v.inner + c0) * int64_t(es), 1, cdt, row.data(), m);
        if (red == Red::Sum)
          for (int64_t i = 0; i < m; ++i) acc[i] += row[i];
        else
          for (int64_t i = 0; i < m; ++i) acc[i] = std::max(acc[i], row[i]);
      }
      convert(cdt, acc.data(), 1, out.dtype, out.bytes() + (o * v.inner + c0) * int64_t(out.itemsize()), m);
    }
  });
}

void reduce(const AxisView& v, Tensor& out, Red red, DT work) {
  if (out.size() == 0) return;
  if (v.n == 0 && red == Red::Max) fail("[max] Cannot max reduce zero size array.");
  if (work == DT::F64) reduce_typed<double>(v, out, red);
  else if (dt_is_float(work)) reduce_typed<float>(v, out, red);
  else reduce_typed<int64_t>(v, out, red);
}

// Loads row r of the last axis as C values (f32 for floats, f64 for integer data).
struct RowReader {
  Tensor t;
  int64_t n = 0, rows = 0;
  explicit RowReader(const Tensor& a) : t(make_contiguous(a)) {
    n = a.ndim() == 0 ? 1 : a.shape.back();
    rows = n == 0 ? 0 : t.size() / n;
  }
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

Tensor argmax_axis(const Tensor& a, int axis, bool keepdims) {
  AxisView v = axis_view(a, axis, "argmax");
  if (v.n == 0) fail("[argmax] Cannot argmax reduce zero size array.");
  Tensor out = new_tensor(DT::U32, reduced_shape(a, axis, keepdims));
  uint32_t* dst = out.ptr<uint32_t>();
  size_t es = v.t.itemsize();
  parallel_for(v.outer * v.inner, std::max<int64_t>(1, 16384 / v.n), [&](int64_t u0, int64_t u1) {
    std::vector<double> col(v.n);
    for (int64_t u = u0; u < u1; ++u) {
      int64_t o = u / v.inner, i = u % v.inner;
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
  DT out_type = dt_is_float(a.dtype) ? a.dtype : DT::F32;
  RowReader rr(a);
  Tensor out = new_tensor(out_type, a.shape);
  if (rr.rows == 0) return out;
  parallel_for(rr.rows, std::max<int64_t>(1, 8192 / rr.n), [&](int64_t r0, int64_t r1) {
    std::vector<float> row(rr.n);
    for (int64_t r = r0; r < r1; ++r) {
      rr.read(r, row.data());
      float m = max_f32(row.data(), rr.n);
      if (m == -INFINITY) m = 0.0f;  // a fully masked row gives zeros' softmax (uniform NaN-free)
      float inv = 1.0f / vec::exp_shifted_sum(row.data(), rr.n, m);
      for (int64_t i = 0; i < rr.n; ++i) row[i] *= inv;
      convert(DT::F32, row.data(), 1, out_type, out.bytes() + r * rr.n * int64_t(out.itemsize()), rr.n);
    }
  });
  return out;
}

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
        if (vy != vy) return vx == vx;  // NaN sorts last
        return vx < vy;
      });
    }
  });
  return out;
}

Tensor argpartition_last(const Tensor& a, int kth) {
  if (a.ndim() == 0) fail("[argpartition] requires an array with at least one dimension.");
  RowReader rr(a);
  int64_t k = kth < 0 ? kth + rr.n : kth;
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
