// Gathers: take along an axis and take along the last axis.

#include <algorithm>
#include <cstring>

#include "tcr-kernels.h"
#include "tcr-thread-pool.h"

namespace tessel::tcr::detail {
namespace {

// Widens integer indices to int64 in row-major order. Bool is refused explicitly, and convert
// reads here with stride 1, so a strided view has to be made contiguous first.
std::vector<int64_t> indices_as_int64(const Tensor& idx, const char* op) {
  if (!dt_is_integral(idx.dtype) || idx.dtype == DT::Bool)
    fail(std::string("[") + op + "] Indices must be integral, got " + dt_name(idx.dtype) + ".");
  std::vector<int64_t> out(idx.size());
  if (!out.empty()) {
    Tensor c = make_contiguous(idx);
    convert(c.dtype, c.bytes(), 1, DT::I64, out.data(), c.size());
  }
  return out;
}

// Counts a negative index from the end and fails outside [-n, n): with n = 5, -1 gives 4, while -6
// gives -1 and is refused. With n = 0 every index fails.
int64_t resolve(int64_t i, int64_t n, const char* op) {
  int64_t r = i < 0 ? i + n : i;
  if (r < 0 || r >= n)
    fail(std::string("[") + op + "] Index " + std::to_string(i) + " is out of bounds for axis of size " +
         std::to_string(n) + ".");
  return r;
}

}  // namespace

Tensor take_axis(const Tensor& a, const Tensor& indices, int axis) {
  int ax = normalize_axis(axis, a.ndim(), "take");
  std::vector<int64_t> idx = indices_as_int64(indices, "take");
  int64_t n = a.shape[ax];
  // Resolving all indices before the output is allocated lets the copy loop use them as row
  // offsets without further checks.
  for (auto& i : idx) i = resolve(i, n, "take");
  // The whole shape of the indices replaces the axis: a of [2, 5, 3] with indices of [4] on axis 1
  // gives [2, 4, 3], and scalar indices drop the axis.
  Shape shape(a.shape.begin(), a.shape.begin() + ax);
  shape.insert(shape.end(), indices.shape.begin(), indices.shape.end());
  shape.insert(shape.end(), a.shape.begin() + ax + 1, a.shape.end());
  Tensor src = make_contiguous(a);
  Tensor out = new_tensor(a.dtype, shape);
  int64_t outer = 1, inner = 1;
  for (int i = 0; i < ax; ++i) outer *= a.shape[i];
  for (int i = ax + 1; i < a.ndim(); ++i) inner *= a.shape[i];
  int64_t m = static_cast<int64_t>(idx.size());
  size_t row_bytes = size_t(inner) * a.itemsize();
  const char* sb = src.bytes();
  char* ob = out.bytes();
  parallel_for(outer * m, std::max<int64_t>(1, 65536 / std::max<int64_t>(1, inner)), [&](int64_t u0, int64_t u1) {
    for (int64_t u = u0; u < u1; ++u) {
      // Output row u takes index p of outer block o. For a of [2, 5, 3] and m = 4, u = 6 gives o =
      // 1 and p = 2, so it reads source row 5 + idx[2].
      int64_t o = u / m, p = u % m;
      std::memcpy(ob + u * row_bytes, sb + (o * n + idx[p]) * row_bytes, row_bytes);
    }
  });
  return out;
}

Tensor take_along_last(const Tensor& a, const Tensor& indices) {
  if (a.ndim() == 0 || indices.ndim() != a.ndim())
    fail("[take_along_axis] Indices of dimension " + std::to_string(indices.ndim()) +
         " does not match array of dimension " + std::to_string(a.ndim()) + ".");
  Shape lead_a(a.shape.begin(), a.shape.end() - 1), lead_i(indices.shape.begin(), indices.shape.end() - 1);
  Shape lead = broadcast_shapes(lead_a, lead_i, "take_along_axis");
  int64_t n = a.shape.back(), m = indices.shape.back();
  Shape sa = lead, si = lead, so = lead;
  sa.push_back(n);
  si.push_back(m);
  so.push_back(m);
  // Only the leading dimensions broadcast: a of [1, 5] with indices of [3, 2] become [3, 5] and
  // [3, 2]. Dense copies let the loop address rows as r * n and r * m.
  Tensor src = contiguous_copy(broadcast_view(a, sa, "take_along_axis"));
  Tensor idxt = astype(contiguous_copy(broadcast_view(indices, si, "take_along_axis")), DT::I64);
  if (!dt_is_integral(indices.dtype) || indices.dtype == DT::Bool)
    fail("[take_along_axis] Indices must be integral.");
  Tensor out = new_tensor(a.dtype, so);
  int64_t rows = shape_size(lead);
  size_t es = a.itemsize();
  const int64_t* ip = idxt.ptr<int64_t>();
  parallel_for(rows, std::max<int64_t>(1, 16384 / std::max<int64_t>(1, m)), [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r)
      for (int64_t j = 0; j < m; ++j) {
        int64_t k = resolve(ip[r * m + j], n, "take_along_axis");
        std::memcpy(out.bytes() + (r * m + j) * int64_t(es), src.bytes() + (r * n + k) * int64_t(es), es);
      }
  });
  return out;
}

}  // namespace tessel::tcr::detail
