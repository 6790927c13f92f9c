// Layout operations. Reshape, transpose, expand_dims, broadcast_to and slice return views that
// share the input's buffer; concatenate, pad and tril write fresh buffers.

#include <algorithm>
#include <cstring>

#include "tcr-kernels.h"
#include "tcr-thread-pool.h"

namespace tessel::tcr::detail {

// At most one entry may be -1 and is worked out from the rest: 24 elements into {4, -1} has known
// = 4 and infers 6. The element count must come out unchanged.
Tensor reshape(const Tensor& a, const Shape& requested) {
  Shape shape = requested;
  int infer = -1;
  int64_t known = 1;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == -1) {
      if (infer >= 0) fail("[reshape] Reshape can only infer one dimension.");
      infer = static_cast<int>(i);
    } else if (shape[i] < 0) {
      fail("[reshape] Invalid dimension " + std::to_string(shape[i]) + " in shape " + shape_text(requested) + ".");
    } else {
      known *= shape[i];
    }
  }
  int64_t total = a.size();
  if (infer >= 0) {
    // The zero test comes first because it guards the remainder. With a 0 among the other
    // dimensions any inferred size would fit, so there is no single answer.
    if (known == 0 || total % known != 0)
      fail("[reshape] Cannot infer the shape of an empty array or a size that does not divide " +
           std::to_string(total) + " into shape " + shape_text(requested) + ".");
    shape[infer] = total / known;
    known = total;
  }
  if (known != total)
    fail("[reshape] Cannot reshape array of size " + std::to_string(total) + " into shape " + shape_text(requested) + ".");
  // Fresh row strides describe the data correctly only if it lies in row order, so a transposed or
  // stepped view has to be made contiguous first. Only the local handle gets the new shape; a
  // keeps its own.
  Tensor src = make_contiguous(a);
  src.shape = shape;
  src.strides = row_strides(shape);
  return src;
}

// Output axis i is input axis axes[i]. Only shape and strides are permuted: {2, 3} with strides
// {3, 1} and axes {1, 0} becomes {3, 2} with strides {1, 3}.
Tensor transpose(const Tensor& a, const std::vector<int>& axes) {
  int nd = a.ndim();
  if (static_cast<int>(axes.size()) != nd)
    fail("[transpose] Recived " + std::to_string(axes.size()) + " axes for array with " + std::to_string(nd) +
         " dimensions.");
  std::vector<bool> seen(nd, false);
  Tensor v = a;
  for (int i = 0; i < nd; ++i) {
    int ax = axes[i] < 0 ? axes[i] + nd : axes[i];
    // The range test must precede the lookup in seen. Together with the length check, rejecting
    // repeats guarantees that each input axis is used exactly once.
    if (ax < 0 || ax >= nd || seen[ax])
      fail("[transpose] Invalid axes permutation for array with " + std::to_string(nd) + " dimensions.");
    seen[ax] = true;
    v.shape[i] = a.shape[ax];
    v.strides[i] = a.strides[ax];
  }
  return v;
}

Tensor expand_dims(const Tensor& a, int axis) {
  // Negative axes count in the output's dimensions, so -1 appends a new last axis.
  int nd = a.ndim() + 1;
  int ax = axis < 0 ? axis + nd : axis;
  if (ax < 0 || ax >= nd)
    fail("[expand_dims] Invalid axis " + std::to_string(axis) + " for output array with " + std::to_string(nd) +
         " dimensions.");
  Tensor v = a;
  // An axis of length 1 is never stepped along, but this stride is the one a row-contiguous layout
  // would have: {3, 4} with strides {4, 1} gets 12 for a new axis 0.
  int64_t stride = ax < a.ndim() ? a.strides[ax] * a.shape[ax] : 1;
  v.shape.insert(v.shape.begin() + ax, 1);
  v.strides.insert(v.strides.begin() + ax, stride);
  return v;
}

Tensor broadcast_to(const Tensor& a, const Shape& shape) {
  for (auto d : shape)
    if (d < 0) fail("[broadcast_to] Invalid shape " + shape_text(shape) + ".");
  return broadcast_view(a, shape, "broadcast_to");
}

// Resolves bounds into a start, length and step per axis without touching data, for slice to
// apply. Each of the three vectors needs an entry for every axis of a.
SliceRegion slice_region(const Tensor& a, const std::vector<int>& start, const std::vector<int>& stop,
                         const std::vector<int>& strides, const char* op) {
  SliceRegion r;
  int nd = a.ndim();
  for (int i = 0; i < nd; ++i) {
    int64_t n = a.shape[i];
    int64_t step = strides[i];
    if (step == 0) fail(std::string("[") + op + "] Slice strides must be non-zero.");
    int64_t s = start[i], e = stop[i];
    if (s < 0) s += n;
    if (e < 0) e += n;
    int64_t len;
    if (step > 0) {
      // Bounds past the ends are clamped, not refused, and the length rounds up: n = 10, start 2,
      // stop 9, step 3 gives (7 + 2) / 3 = 3, elements 2, 5 and 8.
      s = std::clamp<int64_t>(s, 0, n);
      e = std::clamp<int64_t>(e, 0, n);
      len = e > s ? (e - s + step - 1) / step : 0;
    } else {
      // Going backwards, -1 stands for the place before element 0. A stop given as -1 has already
      // become n - 1 above, so including element 0 takes a stop below -n: for n = 5, start 4, stop
      // -6, step -1 covers all 5.
      s = std::clamp<int64_t>(s, -1, n - 1);
      e = std::clamp<int64_t>(e, -1, n - 1);
      len = s > e ? (s - e + (-step) - 1) / (-step) : 0;
    }
    // An empty axis starts at 0, so slice doesn't move the offset to a clamped bound that may lie
    // outside the data.
    r.start.push_back(len > 0 ? s : 0);
    r.shape.push_back(len);
    r.step.push_back(step);
  }
  return r;
}

// Steps multiply into the strides, so a negative step gives a view that begins at a later element
// and walks back through the same buffer.
Tensor slice(const Tensor& a, const SliceRegion& r) {
  Tensor v = a;
  for (int i = 0; i < a.ndim(); ++i) {
    v.offset += r.start[i] * a.strides[i];
    v.shape[i] = r.shape[i];
    v.strides[i] = a.strides[i] * r.step[i];
  }
  return v;
}

Tensor concatenate(const std::vector<Tensor>& parts, int axis) {
  if (parts.empty()) fail("[concatenate] No arrays provided for concatenation");
  int nd = parts[0].ndim();
  int ax = normalize_axis(axis, nd, "concatenate");
  DT dtype = parts[0].dtype;
  Shape shape = parts[0].shape;
  // The first part is added again in the loop, so its length along the axis is cleared here.
  shape[ax] = 0;
  for (const auto& p : parts) {
    if (p.ndim() != nd)
      fail("[concatenate] All the input arrays must have the same number of dimensions.");
    for (int i = 0; i < nd; ++i)
      if (i != ax && p.shape[i] != parts[0].shape[i])
        fail("[concatenate] All the input array dimensions must match exactly except for the concatenation axis. "
             "However, the provided shapes are " + shape_text(parts[0].shape) + " and " + shape_text(p.shape) + ".");
    shape[ax] += p.shape[ax];
    dtype = promote(dtype, p.dtype);
  }
  Tensor out = new_tensor(dtype, shape);
  std::vector<int64_t> starts(parts.size());
  int64_t at = 0;
  // Running offsets along the axis: lengths 2, 3 and 1 start at 0, 2 and 5. Computing them up
  // front lets parts be copied in any order.
  for (size_t i = 0; i < parts.size(); ++i) {
    starts[i] = at;
    at += parts[i].shape[ax];
  }
  // Along the outermost non-unit axis each part's rows land in one contiguous run of the
  // output, so a small row-contiguous part of the output's type is one memcpy (a large one goes
  // through copy_into, which splits it over the pool).
  bool outer = true;
  for (int i = 0; i < ax; ++i) outer = outer && shape[i] == 1;
  const auto copy_part = [&](size_t i, bool small) {
    const Tensor& p = parts[i];
    // dst is a window on out: it keeps out's strides and buffer and narrows only the joined axis.
    // The windows don't overlap, so parallel copies need no lock.
    Tensor dst = out;
    dst.offset = starts[i] * out.strides[ax];
    dst.shape[ax] = p.shape[ax];
    // memcpy neither converts nor follows strides, hence the type and layout tests.
    if (small && outer && p.dtype == dtype && p.row_contiguous()) {
      if (p.size() > 0) std::memcpy(dst.bytes(), p.bytes(), p.nbytes());
    } else {
      copy_into(p, dst);
    }
  };
  // Many small parts (the pages of a paged KV store, gathered every decode step) go out a run
  // of parts per thread: each copy alone is too small for the pool to split. Fewer or larger
  // parts are copied one after another, each split by copy_into itself.
  const int64_t mean_part = out.size() / std::max<int64_t>(1, static_cast<int64_t>(parts.size()));
  if (parts.size() >= 8 && mean_part <= 65536) {
    // The grain gathers about 16384 elements per task: parts averaging 1024 elements go 16 at a
    // time.
    parallel_for(static_cast<int64_t>(parts.size()), std::max<int64_t>(1, 16384 / std::max<int64_t>(1, mean_part)),
                 [&](int64_t b, int64_t e) {
                   for (int64_t i = b; i < e; ++i) copy_part(static_cast<size_t>(i), true);
                 });
  } else {
    for (size_t i = 0; i < parts.size(); ++i) copy_part(i, false);
  }
  return out;
}

Tensor pad_constant(const Tensor& a, const std::vector<int>& axes, const std::vector<int>& low,
                    const std::vector<int>& high, const Tensor& value) {
  if (axes.size() != low.size() || axes.size() != high.size())
    fail("[pad] Invalid number of padding sizes passed to pad with axes of size " + std::to_string(axes.size()));
  Shape shape = a.shape;
  Shape lo(a.ndim(), 0);
  for (size_t i = 0; i < axes.size(); ++i) {
    int ax = normalize_axis(axes[i], a.ndim(), "pad");
    if (low[i] < 0 || high[i] < 0)
      fail("[pad] Invalid padding widths " + std::to_string(low[i]) + ", " + std::to_string(high[i]) +
           ": widths must be non-negative.");
    // Widths add up, so an axis listed twice is padded by the sum of its entries.
    shape[ax] += low[i] + high[i];
    lo[ax] += low[i];
  }
  if (value.size() != 1) fail("[pad] The pad value must be a scalar.");
  Tensor out = new_tensor(a.dtype, shape);
  Tensor fill = value;
  // Dropping the axes turns a one-element value such as {1, 1} into a 0-d one, which broadcasts to
  // an output of any rank.
  fill.shape.clear();
  fill.strides.clear();
  copy_into(fill, out);
  // The input goes over the filled output, so the fill must come first. Keeping out's strides
  // places each row inside the border: {2, 3} padded by 1 on every side gives {4, 5} with strides
  // {5, 1}, and a starts at offset 5 + 1 = 6.
  Tensor dst = out;
  for (int i = 0; i < a.ndim(); ++i) {
    dst.offset += lo[i] * out.strides[i];
    dst.shape[i] = a.shape[i];
  }
  copy_into(a, dst);
  return out;
}

Tensor tril(const Tensor& a, int k) {
  if (a.ndim() < 2) fail("[tril] array must be at least 2-D");
  // The zeros are written in place, so this must be a copy even when a is already contiguous.
  Tensor out = contiguous_copy(a);
  int64_t rows = a.shape[a.ndim() - 2], cols = a.shape[a.ndim() - 1];
  // The test avoids dividing by zero and leaves no rows to visit for empty matrices.
  int64_t mats = rows * cols == 0 ? 0 : out.size() / (rows * cols);
  size_t es = out.itemsize();
  char* base = out.bytes();
  // Rows of all the stacked matrices are numbered in one sequence, so r % rows recovers the row
  // within its own matrix.
  parallel_for(mats * rows, 256, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      int64_t i = r % rows;
      // Row i keeps columns up to i + k. With 4 columns and k = -1, row 0 is cleared entirely and
      // row 2 keeps two; the clamp covers diagonals that pass outside the matrix.
      int64_t first_zero = std::clamp<int64_t>(i + k + 1, 0, cols);
      std::memset(base + (r * cols + first_zero) * int64_t(es), 0, size_t(cols - first_zero) * es);
    }
  });
  return out;
}

}  // namespace tessel::tcr::detail
