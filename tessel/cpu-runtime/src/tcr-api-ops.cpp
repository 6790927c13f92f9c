// Entry points of the operations: check handles and arguments, run the kernel, store the result.

#include <cstring>

#include "tcr-api-internal.h"
#include "tcr-shared-prefix.h"
#include "tessel/cpu-runtime/tcr-ops.h"

namespace tessel::tcr {

using namespace detail;

namespace {

// Body of the one-operand entry points. Reading the handle, computing and storing all happen
// inside the lambda, so an error raised by any of those steps goes through guarded, whose int is
// handed to the caller.
int unary_entry(const char* op, UnaryOp kind, array* res, array a, stream s) {
  return guarded(op, s, [&] { set_result(res, unary(kind, input(a, op))); });
}

// Two-operand counterpart of unary_entry. C++ leaves the order in which the two input calls run
// unspecified, so when both handles are bad, which one gets reported is not fixed.
int binary_entry(const char* op, BinaryOp kind, array* res, array a, array b, stream s) {
  return guarded(op, s, [&] { set_result(res, binary(kind, input(a, op), input(b, op))); });
}

// Copies a caller's C array so that the operations can take a vector. A null pointer is allowed
// when n is 0 (nullptr + 0 is defined) and gives an empty vector; with any other n, p must point
// at n readable ints.
std::vector<int> ints(const int* p, size_t n) { return std::vector<int>(p, p + n); }
// Same as ints, but widens each value to Shape's 64-bit element. Negative entries pass through
// unchanged, so whatever rule applies to them belongs to the operation that receives the shape.
Shape shape_of(const int* p, size_t n) { return Shape(p, p + n); }

// Moves axis to the end (a view), for row operations that work on the last axis.
std::vector<int> swap_last(int ndim, int axis) {
  // Starts from the identity permutation and then exchanges two entries, so the other axes keep
  // their places: ndim 4 with axis 1 gives {0, 3, 2, 1}.
  std::vector<int> perm(ndim);
  for (int i = 0; i < ndim; ++i) perm[i] = i;
  // An exchange, not a rotation, makes the permutation its own inverse, and callers rely on that
  // by transposing back with the same perm. The axis must already be normalized to 0 <= axis <
  // ndim, since it indexes perm directly.
  std::swap(perm[axis], perm[ndim - 1]);
  return perm;
}

// Lets a kernel that works on the last axis serve any axis: swap the chosen axis to the end, run
// f, swap back. f must return a tensor of the same rank with the worked axis still last, or the
// second transpose would put the wrong axis in place.
template <class F>
Tensor along_axis(const Tensor& a, int axis, const char* op, F&& f) {
  // Comes first because an array without dimensions has no axis that normalize_axis could resolve.
  if (a.ndim() == 0) fail(std::string("[") + op + "] requires an array with at least one dimension.");
  int ax = normalize_axis(axis, a.ndim(), op);
  // The last axis needs no swap, so f gets the tensor as it is and both transposes are skipped.
  if (ax == a.ndim() - 1) return f(a);
  auto perm = swap_last(a.ndim(), ax);
  // For shape {2, 3, 5} and axis 0 the permutation is {2, 1, 0}: f sees {5, 3, 2}, and a result of
  // that shape comes back as {2, 3, 5}.
  return transpose(f(transpose(a, perm)), perm);
}

// Codes arrive as plain ints from the caller, so they are tested before the cast; the rest of the
// runtime can then take a DT as one of the known types. The cast relies on fail not returning.
DT checked_dtype(int code, const char* op) {
  if (!dt_valid(code)) fail(std::string("[") + op + "] unknown dtype code " + std::to_string(code));
  return static_cast<DT>(code);
}

// Start, stop and strides each need exactly one entry per dimension. Short lists are not filled
// with defaults: two starts for a three-dimensional array is an error, even if the last axis would
// be taken whole.
void check_lengths(size_t ndim, size_t a, size_t b, size_t c, const char* op) {
  if (a != ndim || b != ndim || c != ndim)
    fail(std::string("[") + op + "] Invalid number of indices or strides for array with dimension " +
         std::to_string(ndim) + ".");
}

}  // namespace

// The arithmetic and comparison entry points from here on differ only in the name used for errors
// and the BinaryOp they pass; a change to their common handling belongs in binary_entry.
int add(array* r, array a, array b, stream s) { return binary_entry("add", BinaryOp::Add, r, a, b, s); }
int subtract(array* r, array a, array b, stream s) { return binary_entry("subtract", BinaryOp::Subtract, r, a, b, s); }
int multiply(array* r, array a, array b, stream s) { return binary_entry("multiply", BinaryOp::Multiply, r, a, b, s); }
int divide(array* r, array a, array b, stream s) { return binary_entry("divide", BinaryOp::Divide, r, a, b, s); }
int floor_divide(array* r, array a, array b, stream s) {
  return binary_entry("floor_divide", BinaryOp::FloorDivide, r, a, b, s);
}
int maximum(array* r, array a, array b, stream s) { return binary_entry("maximum", BinaryOp::Maximum, r, a, b, s); }
int minimum(array* r, array a, array b, stream s) { return binary_entry("minimum", BinaryOp::Minimum, r, a, b, s); }
int power(array* r, array a, array b, stream s) { return binary_entry("power", BinaryOp::Power, r, a, b, s); }
int greater_equal(array* r, array a, array b, stream s) {
  return binary_entry("greater_equal", BinaryOp::GreaterEqual, r, a, b, s);
}
int greater(array* r, array a, array b, stream s) { return binary_entry("greater", BinaryOp::Greater, r, a, b, s); }
int less(array* r, array a, array b, stream s) { return binary_entry("less", BinaryOp::Less, r, a, b, s); }
int less_equal(array* r, array a, array b, stream s) { return binary_entry("less_equal", BinaryOp::LessEqual, r, a, b, s); }
int equal(array* r, array a, array b, stream s) { return binary_entry("equal", BinaryOp::Equal, r, a, b, s); }
int not_equal(array* r, array a, array b, stream s) { return binary_entry("not_equal", BinaryOp::NotEqual, r, a, b, s); }

// detail:: picks the tensor operation over the entry point of the same name; the same
// qualification recurs below wherever the two share a name.
int where(array* res, array c, array x, array y, stream s) {
  return guarded("where", s, [&] { set_result(res, detail::where(input(c, "where"), input(x, "where"), input(y, "where"))); });
}

int clip(array* res, array a, array lo, array hi, stream s) {
  return guarded("clip", s, [&] {
    // An empty handle means that side is unbounded, so either bound may be left out, but not both.
    if (!lo.ctx && !hi.ctx) fail("[clip] One of a_min or a_max must be provided.");
    Tensor t = input(a, "clip");
    // The lower bound is applied before the upper one, which decides the result when they cross:
    // with lo 5 and hi 3, a value of 4 is raised to 5 and then cut to 3, so hi wins.
    if (lo.ctx) t = binary(BinaryOp::Maximum, t, input(lo, "clip"));
    if (hi.ctx) t = binary(BinaryOp::Minimum, t, input(hi, "clip"));
    set_result(res, std::move(t));
  });
}

// The one-operand entry points below follow the same pattern, with their common handling in
// unary_entry.
int exp(array* r, array a, stream s) { return unary_entry("exp", UnaryOp::Exp, r, a, s); }
int sqrt(array* r, array a, stream s) { return unary_entry("sqrt", UnaryOp::Sqrt, r, a, s); }
int rsqrt(array* r, array a, stream s) { return unary_entry("rsqrt", UnaryOp::Rsqrt, r, a, s); }
int log(array* r, array a, stream s) { return unary_entry("log", UnaryOp::Log, r, a, s); }
int log1p(array* r, array a, stream s) { return unary_entry("log1p", UnaryOp::Log1p, r, a, s); }
int sigmoid(array* r, array a, stream s) { return unary_entry("sigmoid", UnaryOp::Sigmoid, r, a, s); }
int negative(array* r, array a, stream s) { return unary_entry("negative", UnaryOp::Negative, r, a, s); }
int abs(array* r, array a, stream s) { return unary_entry("abs", UnaryOp::Abs, r, a, s); }
int square(array* r, array a, stream s) { return unary_entry("square", UnaryOp::Square, r, a, s); }
int tanh(array* r, array a, stream s) { return unary_entry("tanh", UnaryOp::Tanh, r, a, s); }
int cos(array* r, array a, stream s) { return unary_entry("cos", UnaryOp::Cos, r, a, s); }
int sin(array* r, array a, stream s) { return unary_entry("sin", UnaryOp::Sin, r, a, s); }
int erf(array* r, array a, stream s) { return unary_entry("erf", UnaryOp::Erf, r, a, s); }

int astype(array* res, array a, int dtype, stream s) {
  return guarded("astype", s, [&] { set_result(res, detail::astype(input(a, "astype"), checked_dtype(dtype, "astype"))); });
}

int reshape(array* res, array a, const int* shape, size_t n, stream s) {
  return guarded("reshape", s, [&] { set_result(res, detail::reshape(input(a, "reshape"), shape_of(shape, n))); });
}

int transpose_axes(array* res, array a, const int* axes, size_t n, stream s) {
  return guarded("transpose", s, [&] { set_result(res, detail::transpose(input(a, "transpose"), ints(axes, n))); });
}

int expand_dims(array* res, array a, int axis, stream s) {
  return guarded("expand_dims", s, [&] { set_result(res, detail::expand_dims(input(a, "expand_dims"), axis)); });
}

int broadcast_to(array* res, array a, const int* shape, size_t n, stream s) {
  return guarded("broadcast_to", s, [&] {
    set_result(res, detail::broadcast_to(input(a, "broadcast_to"), shape_of(shape, n)));
  });
}

int contiguous(array* res, array a, bool allow_col_major, stream s) {
  return guarded("contiguous", s, [&] {
    Tensor t = input(a, "contiguous");
    (void)allow_col_major;  // results are always row-major here
    set_result(res, make_contiguous(t));
  });
}

int slice(array* res, array a, const int* start, size_t start_n, const int* stop, size_t stop_n, const int* strides,
          size_t strides_n, stream s) {
  return guarded("slice", s, [&] {
    Tensor t = input(a, "slice");
    check_lengths(t.ndim(), start_n, stop_n, strides_n, "slice");
    // slice_region resolves the three lists against the array's shape. slice_update goes through
    // the same function, so the same bounds select the same region for reading and for writing.
    set_result(res, detail::slice(t, slice_region(t, ints(start, start_n), ints(stop, stop_n), ints(strides, strides_n), "slice")));
  });
}

int share_prefix_rows(array* res, array a, int rows, stream s) {
  return guarded("share_prefix_rows", s, [&] {
    // Checked here because this function goes to the node directly and not through input.
    if (!a.ctx) fail("[share_prefix_rows] received an empty array handle.");
    Node* n = node_of(a);
    Tensor view;
    {
      // node_value_locked expects the node's mutex to be held, and the value it gives is used
      // while it still is. The view is declared outside the block so that the result is stored
      // after the lock is released.
      std::lock_guard lock(n->mu);
      view = detail::share_prefix_rows(node_value_locked(n), rows);
    }
    set_result(res, std::move(view));
  });
}

int shared_buffer_of(array* res, array a, stream s) {
  return guarded("shared_buffer_of", s, [&] {
    if (!a.ctx) fail("[shared_buffer_of] received an empty array handle.");
    Node* n = node_of(a);
    // Exactly one of these two ends up as the result: whole when the shared buffer can be had,
    // same when it cannot.
    std::optional<Tensor> whole;
    Tensor same;
    {
      std::lock_guard lock(n->mu);
      const Tensor& view = node_value_locked(n);
      // The flag tells the operation whether this node has a single reference. The acquire load
      // makes visible what other threads wrote before dropping theirs with release ordering.
      whole = detail::shared_buffer_of(view, n->refs.load(std::memory_order_acquire) == 1);
      // Getting no buffer is not an error: the caller then receives the input's own value. It is
      // copied here, under the lock, because view is a reference into the node.
      if (!whole) same = view;
    }
    set_result(res, whole ? std::move(*whole) : std::move(same));
  });
}

// Does not write the update. It validates the arguments and builds a pending node from the source
// node, the update and the region, so errors in the bounds or the update's shape surface in this
// call, before such a node exists.
int slice_update(array* res, array src, array update, const int* start, size_t start_n, const int* stop,
                 size_t stop_n, const int* strides, size_t strides_n, stream s) {
  return guarded("slice_update", s, [&] {
    if (!src.ctx) fail("[slice_update] received an empty array handle.");
    Node* source = node_of(src);
    // A stand-alone tensor with a dtype and shape but no data, which is enough for working out the
    // region.
    Tensor shape_only;
    {
      // Reads the fields directly instead of calling node_value_locked, as the source's data is
      // not needed yet. When updates are chained the source is itself a pending node, so its value
      // must carry the right dtype and shape before the data is there.
      std::lock_guard lock(source->mu);
      shape_only.dtype = source->value.dtype;
      shape_only.shape = source->value.shape;
    }
    check_lengths(shape_only.ndim(), start_n, stop_n, strides_n, "slice_update");
    SliceRegion region =
        slice_region(shape_only, ints(start, start_n), ints(stop, stop_n), ints(strides, strides_n), "slice_update");
    Tensor upd = input(update, "slice_update");
    // The returned view is dropped; the call is made for its check alone. The update is stored in
    // its own shape, and this must come before the next line moves upd and region away.
    broadcast_view(upd, region.shape, "slice_update");  // the update must fit the region
    set_result_node(res, make_pending_node(source, std::move(upd), std::move(region)));
  });
}

// Unpacks the vector into tensors in order, so part i is input i. An empty vector reaches
// detail::concatenate as an empty list.
int concatenate_axis(array* res, vector_array arrays, int axis, stream s) {
  return guarded("concatenate", s, [&] {
    std::vector<Tensor> parts;
    size_t n = vector_array_size(arrays);
    parts.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      array item = array_new();
      if (vector_array_get(&item, arrays, i) != 0) fail("[concatenate] could not read input " + std::to_string(i));
      parts.push_back(input(item, "concatenate"));
      // The handle is needed only until its tensor is in parts, so it is released in each round
      // and not held until the concatenation is done.
      array_free(item);
    }
    set_result(res, detail::concatenate(parts, axis));
  });
}

int pad(array* res, array a, const int* axes, size_t axes_n, const int* low, size_t low_n, const int* high,
        size_t high_n, array pad_value, const char* mode, stream s) {
  return guarded("pad", s, [&] {
    // The null test must come first, as strcmp on a null pointer is undefined. A null mode is
    // therefore rejected like an unknown one and shows as an empty name in the message.
    if (!mode || std::strcmp(mode, "constant") != 0)
      fail(std::string("[pad] Invalid padding mode (") + (mode ? mode : "") + ") passed to pad");
    set_result(res, pad_constant(input(a, "pad"), ints(axes, axes_n), ints(low, low_n), ints(high, high_n),
                                 input(pad_value, "pad")));
  });
}

int tril(array* res, array a, int k, stream s) {
  return guarded("tril", s, [&] { set_result(res, detail::tril(input(a, "tril"), k)); });
}

int zeros(array* res, const int* shape, size_t n, int dtype, stream s) {
  return guarded("zeros", s, [&] { set_result(res, zeros_tensor(checked_dtype(dtype, "zeros"), shape_of(shape, n))); });
}

int sum_axis(array* res, array a, int axis, bool keepdims, stream s) {
  return guarded("sum", s, [&] { set_result(res, detail::sum_axis(input(a, "sum"), axis, keepdims)); });
}

int max_axis(array* res, array a, int axis, bool keepdims, stream s) {
  return guarded("max", s, [&] { set_result(res, detail::max_axis(input(a, "max"), axis, keepdims)); });
}

int argmax_axis(array* res, array a, int axis, bool keepdims, stream s) {
  return guarded("argmax", s, [&] { set_result(res, detail::argmax_axis(input(a, "argmax"), axis, keepdims)); });
}

int argsort_axis(array* res, array a, int axis, stream s) {
  return guarded("argsort", s, [&] {
    set_result(res, along_axis(input(a, "argsort"), axis, "argsort", [](const Tensor& t) { return argsort_last(t); }));
  });
}

int argpartition_axis(array* res, array a, int kth, int axis, stream s) {
  return guarded("argpartition", s, [&] {
    // kth counts along the chosen axis, whose length the swap leaves unchanged, so it needs no
    // adjustment. Capturing by reference is fine because along_axis calls the lambda before it
    // returns.
    set_result(res, along_axis(input(a, "argpartition"), axis, "argpartition",
                               [&](const Tensor& t) { return argpartition_last(t, kth); }));
  });
}

int softmax_axis(array* res, array a, int axis, bool precise, stream s) {
  (void)precise;  // both modes accumulate in f32
  return guarded("softmax", s, [&] {
    // For shape {2, 3} and axis 0, softmax_last sees {3, 2} and normalizes each pair, so in the
    // result each column of the original layout sums to 1, up to rounding.
    set_result(res, along_axis(input(a, "softmax"), axis, "softmax", [](const Tensor& t) { return softmax_last(t); }));
  });
}

int take_axis(array* res, array a, array indices, int axis, stream s) {
  return guarded("take", s, [&] { set_result(res, detail::take_axis(input(a, "take"), input(indices, "take"), axis)); });
}

int take_along_axis(array* res, array a, array indices, int axis, stream s) {
  return guarded("take_along_axis", s, [&] {
    Tensor t = input(a, "take_along_axis"), idx = input(indices, "take_along_axis");
    // The ranks must match because one permutation is applied to both tensors below.
    if (t.ndim() == 0 || idx.ndim() != t.ndim())
      fail("[take_along_axis] Indices of dimension " + std::to_string(idx.ndim()) +
           " does not match array of dimension " + std::to_string(t.ndim()) + ".");
    int ax = normalize_axis(axis, t.ndim(), "take_along_axis");
    // Repeats the shortcut of along_axis, which cannot be used here since it swaps a single tensor
    // and this operation has two.
    if (ax == t.ndim() - 1) {
      set_result(res, take_along_last(t, idx));
      return;
    }
    auto perm = swap_last(t.ndim(), ax);
    // With t of shape {4, 6}, indices of {2, 6} and axis 0, the swap gives {6, 4} and {6, 2};
    // taking along the last axis yields {6, 2}, which goes back to {2, 6}, the shape of the
    // indices.
    set_result(res, transpose(take_along_last(transpose(t, perm), transpose(idx, perm)), perm));
  });
}

int matmul(array* res, array a, array b, stream s) {
  return guarded("matmul", s, [&] { set_result(res, detail::matmul(input(a, "matmul"), input(b, "matmul"))); });
}

// The weights keep the vector's order, so parts[i] is weight i, and the index in the error message
// is that same position.
int stacked_linear(array* res, array x, vector_array weights, stream s) {
  const char* op = "stacked_linear";
  return guarded(op, s, [&] {
    std::vector<Tensor> parts;
    const size_t n = vector_array_size(weights);
    for (size_t i = 0; i < n; ++i) {
      array item = array_new();
      if (vector_array_get(&item, weights, i) != 0) fail("[stacked_linear] could not read weight " + std::to_string(i));
      parts.push_back(input(item, op));
      array_free(item);
    }
    set_result(res, detail::stacked_linear(input(x, op), parts));
  });
}

int conv1d(array* res, array in, array w, int stride, int padding, int dilation, int groups, stream s) {
  return guarded("conv1d", s, [&] {
    set_result(res, detail::conv1d(input(in, "conv1d"), input(w, "conv1d"), stride, padding, dilation, groups));
  });
}

int conv2d(array* res, array in, array w, int s0, int s1, int p0, int p1, int d0, int d1, int groups, stream s) {
  return guarded("conv2d", s, [&] {
    set_result(res, detail::conv2d(input(in, "conv2d"), input(w, "conv2d"), s0, s1, p0, p1, d0, d1, groups));
  });
}

int conv_transpose1d(array* res, array in, array w, int stride, int padding, int dilation, int output_padding,
                     int groups, stream s) {
  return guarded("conv_transpose1d", s, [&] {
    // The trailing arguments are all ints, so a swapped pair would still compile; output_padding
    // goes before groups.
    set_result(res, detail::conv_transpose1d(input(in, "conv_transpose1d"), input(w, "conv_transpose1d"), stride,
                                             padding, dilation, output_padding, groups));
  });
}

int fast_rms_norm(array* res, array x, array weight, float eps, stream s) {
  return guarded("rms_norm", s, [&] {
    Tensor xt = input(x, "rms_norm");
    // The weight is optional: an empty handle selects normalization without one, which rms_norm is
    // told by a null pointer.
    if (weight.ctx) {
      Tensor w = input(weight, "rms_norm");
      set_result(res, rms_norm(xt, &w, eps));
    } else {
      set_result(res, rms_norm(xt, nullptr, eps));
    }
  });
}

int fast_add_rms_norm(array* sum, array* normed, array a, array b, array weight, float eps, stream s) {
  return guarded("add_rms_norm", s, [&] {
    Tensor at = input(a, "add_rms_norm"), bt = input(b, "add_rms_norm");
    // Holds the weight for the whole call, since add_rms_norm gets a pointer into this optional,
    // or null when it is empty.
    std::optional<Tensor> w;
    if (weight.ctx) w = input(weight, "add_rms_norm");
    auto [total, norm] = add_rms_norm(at, bt, w ? &*w : nullptr, eps);
    // Both results exist before either is stored, so a failure in reading the inputs or computing
    // leaves sum and normed untouched.
    set_result(sum, std::move(total));
    set_result(normed, std::move(norm));
  });
}

int fast_swiglu(array* res, array gate, array up, stream s) {
  return guarded("swiglu", s, [&] { set_result(res, swiglu(input(gate, "swiglu"), input(up, "swiglu"))); });
}

int fast_geglu(array* res, array gate, array up, stream s) {
  return guarded("geglu", s, [&] { set_result(res, geglu(input(gate, "geglu"), input(up, "geglu"))); });
}

int fast_softcap(array* res, array x, array cap, stream s) {
  return guarded("softcap", s, [&] { set_result(res, softcap(input(x, "softcap"), input(cap, "softcap"))); });
}

// Takes a single array where fast_swiglu takes gate and up separately. Both report errors as
// swiglu, so the name in a message does not tell the two apart; the geglu pair works the same way.
int fast_swiglu_halves(array* res, array x, stream s) {
  return guarded("swiglu", s, [&] { set_result(res, swiglu_halves(input(x, "swiglu"))); });
}

int fast_geglu_halves(array* res, array x, stream s) {
  return guarded("geglu", s, [&] { set_result(res, geglu_halves(input(x, "geglu"))); });
}

int fast_rope(array* res, array x, int dims, bool traditional, optional_float base, float scale, int offset,
              array freqs, stream s) {
  return guarded("rope", s, [&] {
    Tensor xt = input(x, "rope");
    // Carries the has_value flag over into std::optional, so presence is decided by the flag and a
    // base of 0 still counts as given.
    std::optional<float> b = base.has_value ? std::optional<float>(base.value) : std::nullopt;
    if (freqs.ctx) {
      // A base and explicit frequencies exclude each other, and giving both is an error, not a
      // silent preference for one. Giving neither is not rejected here: rope receives an empty
      // base and a null pointer.
      if (b) fail("[rope] Only one of base or freqs can have a value.");
      Tensor f = input(freqs, "rope");
      set_result(res, rope(xt, dims, traditional, b, scale, offset, &f));
    } else {
      set_result(res, rope(xt, dims, traditional, b, scale, offset, nullptr));
    }
  });
}

int fast_rms_norm_rope(array* res, array x, array weight, float eps, int dims, bool traditional,
                       optional_float base, float scale, int offset, array freqs, stream s) {
  return guarded("rms_norm_rope", s, [&] {
    Tensor xt = input(x, "rms_norm_rope");
    std::optional<float> b = base.has_value ? std::optional<float>(base.value) : std::nullopt;
    // The same rule as in fast_rope, tested before the weight and frequencies are read.
    if (freqs.ctx && b) fail("[rms_norm_rope] Only one of base or freqs can have a value.");
    // The operation takes pointers to these, so they live in the lambda's scope and not inside the
    // ifs that fill them.
    std::optional<Tensor> w, f;
    if (weight.ctx) w = input(weight, "rms_norm_rope");
    if (freqs.ctx) f = input(freqs, "rms_norm_rope");
    set_result(res, rms_norm_rope(xt, w ? &*w : nullptr, eps, dims, traditional, b, scale, offset, f ? &*f : nullptr));
  });
}

int fast_qkv_heads(array* q, array* k, array* v, array x, int q_heads, int kv_heads, int head_dim, array q_weight,
                   array k_weight, float eps, int dims, bool traditional, optional_float base, float scale,
                   int offset, array freqs, stream s) {
  return guarded("qkv_heads", s, [&] {
    Tensor xt = input(x, "qkv_heads");
    // Gathers the optional norm weights, base and frequencies; fast_qkv_heads_into uses the same
    // helper, so both treat missing handles alike. It stays in scope across the call that uses
    // what its accessors return.
    const HeadInputs h = head_inputs("qkv_heads", q_weight, k_weight, base, freqs);
    std::array<Tensor, 3> heads = qkv_heads(xt, q_heads, kv_heads, head_dim, h.q_norm(), h.k_norm(), eps, dims,
                                            traditional, h.base, scale, offset, h.rope_freqs());
    set_result(q, std::move(heads[0]));
    set_result(k, std::move(heads[1]));
    set_result(v, std::move(heads[2]));
  });
}

// Variant of fast_qkv_heads that has the keys and values written into caches: only the queries
// come back from the computation as a tensor of their own.
int fast_qkv_heads_into(array* q, array* k_cache, array* v_cache, array* k_seen, array* v_seen, array x, int q_heads,
                        int kv_heads, int head_dim, array q_weight, array k_weight, float eps, int dims,
                        bool traditional, optional_float base, float scale, int offset, array freqs, int position,
                        stream s) {
  return guarded("qkv_heads", s, [&] {
    Tensor xt = input(x, "qkv_heads");
    const HeadInputs h = head_inputs("qkv_heads", q_weight, k_weight, base, freqs);
    // write_into_caches calls back with the rows to fill, and the lambda forwards them to
    // qkv_heads as its last argument, the one difference from the plain call above.
    write_into_caches("qkv_heads", xt, q, k_cache, v_cache, k_seen, v_seen, kv_heads, head_dim, position,
                      [&](const KvRows& into) {
      std::array<Tensor, 3> heads = qkv_heads(xt, q_heads, kv_heads, head_dim, h.q_norm(), h.k_norm(), eps, dims,
                                              traditional, h.base, scale, offset, h.rope_freqs(), &into);
      // The move is needed because heads[0] is an array element: returning it by name would copy
      // the tensor, as implicit moves apply to whole local variables and not to parts of them.
      return std::move(heads[0]);
    });
  });
}

int fast_scaled_dot_product_attention(array* res, array q, array k, array v, float scale, const char* mask_mode,
                                      array mask, array sinks, stream s) {
  const char* op = "scaled_dot_product_attention";
  return guarded(op, s, [&] {
    // A null mode reads as the empty string, which means no mask.
    std::string mode = mask_mode ? mask_mode : "";
    // Refused outright, because dropping the sinks quietly would return attention computed without
    // them.
    if (sinks.ctx) fail("[scaled_dot_product_attention] attention sinks are not supported by the CPU runtime.");
    MaskMode m;
    if (mode.empty()) m = MaskMode::None;
    else if (mode == "causal") m = MaskMode::Causal;
    else if (mode == "array") m = MaskMode::Array;
    else fail("[scaled_dot_product_attention] Invalid mask_mode " + mode + ". mask_mode must be 'causal', 'array' or ''.");
    // The mode and its mask are checked before any of the arrays is read, so a bad combination
    // fails without touching them.
    if (m == MaskMode::Array && !mask.ctx)
      fail("[scaled_dot_product_attention] mask_mode 'array' needs a mask array.");
    Tensor qt = input(q, op), kt = input(k, op), vt = input(v, op);
    // The mask is read in this mode alone. One passed along with '' or 'causal' has no effect and
    // raises no error.
    if (m == MaskMode::Array) {
      Tensor mt = input(mask, op);
      set_result(res, scaled_dot_product_attention(qt, kt, vt, scale, m, &mt));
    } else {
      set_result(res, scaled_dot_product_attention(qt, kt, vt, scale, m, nullptr));
    }
  });
}

}  // namespace tessel::tcr
