/*
 * Each Array owns one runtime handle, and most member operations are a single runtime call. Those
 * go through detail::call, which supplies the output slot and a stream of the chosen device; the
 * filled slot comes back as a new Array that frees it when destroyed. Creation, cloning and
 * evaluation need no stream, so they install the error handler themselves and use check_status for
 * their errors. Host data enters through from_bytes, where from_safetensor_view also ends, and
 * leaves through to_bytes, which evaluates first.
 */
#include "tessel/mlx/array.h"

#include <climits>
#include <cstring>

#include "call.h"

namespace tessel::mlx {

using detail::call;
using detail::handle;

namespace {

// Used in error text: {2, 3} gives "[2, 3]" and an empty shape gives "[]".
std::string shape_list(const std::vector<int32_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

// The runtime is passed each list with its own length, so all three must have one entry per axis.
// For a 3-axis array a start of {0, 0} fails here under the operation's name, before a slot or
// stream is made. The values themselves are not checked.
Result<void> check_slice_lengths(const Array& a, const std::vector<int32_t>& start, const std::vector<int32_t>& stop,
                                 const std::vector<int32_t>& strides, const char* op) {
  size_t nd = a.ndim();
  if (start.size() != nd || stop.size() != nd || strides.size() != nd)
    return common::fail(Error::mlx(std::string(op) + ": start/stop/strides length must equal ndim=" + std::to_string(nd)));
  return {};
}

}  // namespace

// The move assignment below leaves its source null, so a moved-from Array frees nothing and the
// handle has one owner.
Array::~Array() {
  if (handle_) tcr::array_free(tcr::array{handle_});
}

Array& Array::operator=(Array&& other) noexcept {
  // Without this test, assigning an Array to itself would free its handle and leave it null.
  if (this != &other) {
    if (handle_) tcr::array_free(tcr::array{handle_});
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

Result<Array> Array::from_bytes(std::span<const uint8_t> bytes, const std::vector<int32_t>& shape, Dtype dtype) {
  install_error_handler();
  // Starting at 1 makes an empty shape a scalar, so F32 then needs 4 bytes. Shape {2, 3} of F16
  // needs 2 * 3 * 2 = 12, and a zero size on an axis makes it 0.
  int64_t count = 1;
  for (int32_t d : shape) count *= d;
  int64_t expected = count * static_cast<int64_t>(dtype_size(dtype));
  // The creation call below gets a pointer but no byte count, so this comparison is what ties the
  // span's length to what the shape and type call for.
  if (static_cast<int64_t>(bytes.size()) != expected)
    return common::fail(Error::mlx("Array::from_bytes: data length " + std::to_string(bytes.size()) + " != expected " +
                                   std::to_string(expected) + " (shape=" + shape_list(shape) +
                                   ", dtype=" + std::string(dtype_debug_name(dtype)) + ")"));
  std::vector<int> dims(shape.begin(), shape.end());
  tcr::array a = tcr::array_new_data(bytes.data(), dims.data(), int(dims.size()), dtype_runtime_code(dtype));
  // Creation signals failure by a null handle instead of a status; the 1 makes check_status build
  // an error from the thread's last message.
  if (!a.ctx) {
    TRY_VOID(check_status(1, "Array::from_bytes"));
  }
  return Array::adopt(a.ctx);
}

Result<Array> Array::from_safetensor_view(const SafetensorView& view) {
  // Only these six type names are accepted; another one, such as "I64", fails before the shape is
  // read.
  Dtype dtype;
  if (view.dtype == "U8") dtype = Dtype::U8;
  else if (view.dtype == "F16") dtype = Dtype::F16;
  else if (view.dtype == "BF16") dtype = Dtype::Bf16;
  else if (view.dtype == "I32") dtype = Dtype::I32;
  else if (view.dtype == "U32") dtype = Dtype::U32;
  else if (view.dtype == "F32") dtype = Dtype::F32;
  else return common::fail(Error::mlx("unsupported safetensors dtype " + std::string(view.dtype)));
  std::vector<int32_t> shape;
  for (size_t axis = 0; axis < view.shape.size(); ++axis) {
    // A size cut to its low bits would read the wrong bytes as a smaller tensor.
    if (view.shape[axis] > static_cast<uint64_t>(INT32_MAX))
      return common::fail(Error::mlx("Array::from_safetensor_view: size " + std::to_string(view.shape[axis]) +
                                     " on axis " + std::to_string(axis) + " does not fit the runtime's 32-bit sizes"));
    shape.push_back(static_cast<int32_t>(view.shape[axis]));
  }
  // The sizes are now known to fit; from_bytes still compares the view's byte length with them.
  return from_bytes(view.data, shape, dtype);
}

Result<std::vector<uint8_t>> Array::to_bytes() const {
  // Evaluation comes first so that the size and pointer below belong to a finished array.
  TRY_VOID(eval());
  size_t n = tcr::array_nbytes(handle(*this));
  // With no bytes to copy the pointer is never asked for, so a null pointer is an error only when
  // data was expected.
  if (n == 0) return std::vector<uint8_t>{};
  const uint8_t* p = tcr::array_data_uint8(handle(*this));
  if (p == nullptr) return common::fail(Error::mlx("Array::to_bytes: data pointer is null — was eval() called?"));
  return std::vector<uint8_t>(p, p + n);
}

std::vector<int32_t> Array::shape() const {
  size_t nd = tcr::array_ndim(handle(*this));
  const int* s = tcr::array_shape(handle(*this));
  // A scalar has no axes and gives an empty vector.
  if (nd == 0 || s == nullptr) return {};
  return std::vector<int32_t>(s, s + nd);
}

Result<int32_t> Array::dim(int32_t axis) const {
  size_t nd = tcr::array_ndim(handle(*this));
  // Negative axes are refused, not counted from the end: with ndim 3, axes 0 to 2 pass and -1
  // fails.
  if (axis < 0 || static_cast<size_t>(axis) >= nd)
    return common::fail(Error::mlx("Array::dim: axis " + std::to_string(axis) + " out of bounds (ndim=" +
                                   std::to_string(nd) + ")"));
  return tcr::array_dim(handle(*this), axis);
}

// A runtime code that has no Dtype reads as U8, the fallback of dtype_from_runtime_code.
Dtype Array::dtype() const { return dtype_from_runtime_code(tcr::array_dtype(handle(*this))); }
size_t Array::ndim() const { return tcr::array_ndim(handle(*this)); }
size_t Array::size() const { return tcr::array_size(handle(*this)); }

Result<void> Array::eval() const {
  install_error_handler();
  return check_status(tcr::array_eval(handle(*this)), "Array::eval");
}

Result<void> Array::async_eval() const {
  // The runtime works eagerly: starting an array's work finishes it, so one array goes straight
  // to the single-array evaluation instead of through a vector.
  install_error_handler();
  return check_status(tcr::array_eval(handle(*this)), "Array::async_eval");
}

// Like the next two operations, this takes no device from the caller and runs on a Gpu stream.
Result<Array> Array::contiguous() const {
  return call("contiguous", Device::Gpu, [&](tcr::array* r, tcr::stream s) {
    return tcr::contiguous(r, handle(*this), false, s);
  });
}

Result<Array> Array::share_prefix_rows(int32_t rows) const {
  return call("share_prefix_rows", Device::Gpu, [&](tcr::array* r, tcr::stream s) {
    return tcr::share_prefix_rows(r, handle(*this), rows, s);
  });
}

Result<Array> Array::shared_buffer() const {
  return call("shared_buffer", Device::Gpu, [&](tcr::array* r, tcr::stream s) {
    return tcr::shared_buffer_of(r, handle(*this), s);
  });
}

Result<Array> Array::slice(const std::vector<int32_t>& start, const std::vector<int32_t>& stop,
                           const std::vector<int32_t>& strides, Device device) const {
  install_error_handler();
  TRY_VOID(check_slice_lengths(*this, start, stop, strides, "slice"));
  // These are references to the caller's own vectors, not copies. That is enough because the
  // lambda runs before call returns.
  const auto &a = detail::ints(start), &b = detail::ints(stop), &c = detail::ints(strides);
  return call("slice", device, [&](tcr::array* r, tcr::stream s) {
    return tcr::slice(r, handle(*this), a.data(), a.size(), b.data(), b.size(), c.data(), c.size(), s);
  });
}

Result<Array> Array::slice_update(const Array& update, const std::vector<int32_t>& start,
                                  const std::vector<int32_t>& stop, const std::vector<int32_t>& strides,
                                  Device device) const {
  install_error_handler();
  TRY_VOID(check_slice_lengths(*this, start, stop, strides, "slice_update"));
  const auto &a = detail::ints(start), &b = detail::ints(stop), &c = detail::ints(strides);
  return call("slice_update", device, [&](tcr::array* r, tcr::stream s) {
    return tcr::slice_update(r, handle(*this), handle(update), a.data(), a.size(), b.data(), b.size(), c.data(),
                             c.size(), s);
  });
}

Result<Array> Array::take(const Array& indices, int32_t axis, Device device) const {
  return call("take", device, [&](tcr::array* r, tcr::stream s) {
    return tcr::take_axis(r, handle(*this), handle(indices), axis, s);
  });
}

Result<Array> Array::astype(Dtype dtype, Device device) const {
  return call("astype", device, [&](tcr::array* r, tcr::stream s) {
    return tcr::astype(r, handle(*this), dtype_runtime_code(dtype), s);
  });
}

Result<Array> Array::reshape(const std::vector<int32_t>& shape, Device device) const {
  const auto& dims = detail::ints(shape);
  return call("reshape", device, [&](tcr::array* r, tcr::stream s) {
    return tcr::reshape(r, handle(*this), dims.data(), dims.size(), s);
  });
}

Result<Array> Array::transpose(const std::vector<int32_t>& axes, Device device) const {
  const auto& ax = detail::ints(axes);
  return call("transpose", device, [&](tcr::array* r, tcr::stream s) {
    return tcr::transpose_axes(r, handle(*this), ax.data(), ax.size(), s);
  });
}

// Fills a fresh handle from this one, so the clone and the original are each freed by their own
// Array. Copying can fail, hence a Result.
Result<Array> Array::try_clone() const {
  install_error_handler();
  tcr::array h = tcr::array_new();
  int status = tcr::array_set(&h, handle(*this));
  auto checked = check_status(status, "Array::try_clone");
  if (!checked.ok()) {
    // No Array has adopted the new handle yet, so it must be freed by hand.
    tcr::array_free(h);
    return common::fail(std::move(checked).error());
  }
  return Array::adopt(h.ctx);
}

namespace {
// Shared body of the two list evaluations; op only names the one that failed. The pointers must
// not be null, since each is dereferenced, and the handles are borrowed from Arrays that stay the
// caller's.
Result<void> eval_list(const std::vector<const Array*>& arrays, bool async, const char* op) {
  install_error_handler();
  std::vector<tcr::array> handles;
  for (const Array* a : arrays) handles.push_back(handle(*a));
  tcr::vector_array v = tcr::vector_array_new_data(handles.data(), handles.size());
  int status = async ? tcr::async_eval(v) : tcr::eval(v);
  // Freed before the status is looked at, so success and failure both release the vector.
  tcr::vector_array_free(v);
  return check_status(status, op);
}
}  // namespace

Result<void> eval(const std::vector<const Array*>& arrays) { return eval_list(arrays, false, "Array::eval"); }
Result<void> async_eval(const std::vector<const Array*>& arrays) {
  return eval_list(arrays, true, "Array::async_eval");
}

}  // namespace tessel::mlx
