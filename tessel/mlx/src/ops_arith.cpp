/*
 * Wraps the runtime's elementwise, shape, reduction and ordering operations as functions returning
 * Result<Array>. Plain one- and two-operand operations go through the unary and binary helpers;
 * those with extra arguments build their own lambda for call. Inputs are only read, and results
 * come back as new arrays.
 */
#include "call.h"
#include "tessel/mlx/ops.h"

namespace tessel::mlx::ops::arith {

using detail::call;
using detail::handle;

namespace {

using BinaryFn = int (*)(tcr::array*, tcr::array, tcr::array, tcr::stream);
using UnaryFn = int (*)(tcr::array*, tcr::array, tcr::stream);

Result<Array> binary(const char* op, BinaryFn fn, const Array& a, const Array& b, Device device) {
  return call(op, device, [&](tcr::array* r, tcr::stream s) { return fn(r, handle(a), handle(b), s); });
}

Result<Array> unary(const char* op, UnaryFn fn, const Array& a, Device device) {
  return call(op, device, [&](tcr::array* r, tcr::stream s) { return fn(r, handle(a), s); });
}

}  // namespace

// The tcr:: qualifier matters here and below: the wrappers share the runtime functions' names, and
// an unqualified name would find the wrapper.
Result<Array> add(const Array& a, const Array& b, Device d) { return binary("add", tcr::add, a, b, d); }
Result<Array> subtract(const Array& a, const Array& b, Device d) { return binary("subtract", tcr::subtract, a, b, d); }
Result<Array> multiply(const Array& a, const Array& b, Device d) { return binary("multiply", tcr::multiply, a, b, d); }
Result<Array> divide(const Array& a, const Array& b, Device d) { return binary("divide", tcr::divide, a, b, d); }
Result<Array> floor_divide(const Array& a, const Array& b, Device d) {
  return binary("floor_divide", tcr::floor_divide, a, b, d);
}
Result<Array> greater_equal(const Array& a, const Array& b, Device d) {
  return binary("greater_equal", tcr::greater_equal, a, b, d);
}

// Picks elementwise from x where condition is true and from y elsewhere.
Result<Array> where_cond(const Array& condition, const Array& x, const Array& y, Device device) {
  return call("where_cond", device, [&](tcr::array* r, tcr::stream s) {
    return tcr::where(r, handle(condition), handle(x), handle(y), s);
  });
}

// The bounds are arrays, not numbers; a constant bound can be made with scalar_f32.
Result<Array> clip(const Array& a, const Array& low, const Array& high, Device device) {
  return call("clip", device, [&](tcr::array* r, tcr::stream s) {
    return tcr::clip(r, handle(a), handle(low), handle(high), s);
  });
}

Result<Array> exp(const Array& a, Device d) { return unary("exp", tcr::exp, a, d); }
Result<Array> sqrt(const Array& a, Device d) { return unary("sqrt", tcr::sqrt, a, d); }
Result<Array> log1p(const Array& a, Device d) { return unary("log1p", tcr::log1p, a, d); }
Result<Array> sigmoid(const Array& a, Device d) { return unary("sigmoid", tcr::sigmoid, a, d); }
Result<Array> negative(const Array& a, Device d) { return unary("negative", tcr::negative, a, d); }

Result<Array> expand_dims(const Array& a, int32_t axis, Device device) {
  return call("expand_dims", device, [&](tcr::array* r, tcr::stream s) { return tcr::expand_dims(r, handle(a), axis, s); });
}

Result<Array> broadcast_to(const Array& a, const std::vector<int32_t>& shape, Device device) {
  // dims is captured by reference and its data pointer is passed on, so it must stay in scope
  // until call returns.
  const auto& dims = detail::ints(shape);
  return call("broadcast_to", device, [&](tcr::array* r, tcr::stream s) {
    return tcr::broadcast_to(r, handle(a), dims.data(), dims.size(), s);
  });
}

// The pointers in arrays are dereferenced without a test, so none may be null.
Result<Array> concatenate(const std::vector<const Array*>& arrays, int32_t axis, Device device) {
  return call("concatenate", device, [&](tcr::array* r, tcr::stream s) {
    std::vector<tcr::array> handles;
    for (const Array* a : arrays) handles.push_back(handle(*a));
    tcr::vector_array v = tcr::vector_array_new_data(handles.data(), handles.size());
    // The status is kept rather than returned at once, so the temporary vector is freed on success
    // and failure alike.
    int status = tcr::concatenate_axis(r, v, axis, s);
    tcr::vector_array_free(v);
    return status;
  });
}

// Drops the summed axis: shape {2, 3} over axis 1 becomes {2}. sum_axis_keepdims gives {2, 1},
// which still broadcasts against the input.
Result<Array> sum_axis(const Array& a, int32_t axis, Device device) {
  return call("sum_axis", device, [&](tcr::array* r, tcr::stream s) { return tcr::sum_axis(r, handle(a), axis, false, s); });
}

Result<Array> sum_axis_keepdims(const Array& a, int32_t axis, Device device) {
  return call("sum_axis_keepdims", device,
              [&](tcr::array* r, tcr::stream s) { return tcr::sum_axis(r, handle(a), axis, true, s); });
}

// Works on the last axis only and drops it from the result's shape.
Result<Array> max_axis(const Array& a, Device device) {
  return call("max_axis", device, [&](tcr::array* r, tcr::stream s) { return tcr::max_axis(r, handle(a), -1, false, s); });
}

Result<Array> argmax(const Array& a, int32_t axis, Device device) {
  return call("argmax", device,
              [&](tcr::array* r, tcr::stream s) { return tcr::argmax_axis(r, handle(a), axis, false, s); });
}

// Returns indices along the last axis, not sorted values; take_along_axis turns them into values.
Result<Array> argsort(const Array& a, Device device) {
  return call("argsort", device, [&](tcr::array* r, tcr::stream s) { return tcr::argsort_axis(r, handle(a), -1, s); });
}

// Cheaper than a full sort when only a split is needed. For {5, 1, 4, 2} and kth = 1, position 1
// holds index 3 (value 2), the index of the smaller value comes before it, and the larger ones
// follow in no set order.
Result<Array> argpartition(const Array& a, int32_t kth, Device device) {
  return call("argpartition", device,
              [&](tcr::array* r, tcr::stream s) { return tcr::argpartition_axis(r, handle(a), kth, -1, s); });
}

// The axis is fixed at the last one, matching argsort and argpartition, so their output can be
// passed as indices.
Result<Array> take_along_axis(const Array& a, const Array& indices, Device device) {
  return call("take_along_axis", device, [&](tcr::array* r, tcr::stream s) {
    return tcr::take_along_axis(r, handle(a), handle(indices), -1, s);
  });
}

Result<Array> zeros(const std::vector<int32_t>& shape, Dtype dtype, Device device) {
  const auto& dims = detail::ints(shape);
  return call("zeros", device, [&](tcr::array* r, tcr::stream s) {
    return tcr::zeros(r, dims.data(), dims.size(), dtype_runtime_code(dtype), s);
  });
}

// Returns a bare Array, not a Result, and takes no device, so a failure to create the scalar isn't
// reported here.
Array scalar_f32(float value) { return Array::adopt(tcr::array_new_float(value).ctx); }

}  // namespace tessel::mlx::ops::arith
