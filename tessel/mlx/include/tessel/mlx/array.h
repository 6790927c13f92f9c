#pragma once
// Array: tessel's owned handle to one runtime array. Arrays are immutable values; operations
// return new arrays and never change their inputs.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/mlx/dtype.h"

namespace tessel::mlx {

// One tensor of a safetensors container: its element type as the container names it ("BF16",
// "F32", ...), its shape and its data bytes.
struct SafetensorView {
  std::string_view dtype;
  std::vector<uint64_t> shape;
  std::span<const uint8_t> data;
};

class Array {
 public:
  // An empty handle: holds no array (the runtime's output slot, or the absent optional input).
  Array() = default;
  ~Array();
  Array(Array&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Array& operator=(Array&& other) noexcept;
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;

  // A new array holding a copy of bytes (little-endian elements, row-major) with that shape.
  static Result<Array> from_bytes(std::span<const uint8_t> bytes, const std::vector<int32_t>& shape, Dtype dtype);
  // A new array holding a copy of one safetensors tensor in its own element type.
  static Result<Array> from_safetensor_view(const SafetensorView& view);

  // Evaluates the array and returns its elements as row-major contiguous bytes.
  Result<std::vector<uint8_t>> to_bytes() const;
  // Sizes of the axes; empty for 0 dimensions or an empty handle.
  std::vector<int32_t> shape() const;
  // Size of one axis; fails when axis is not below the number of axes.
  Result<int32_t> dim(int32_t axis) const;
  Dtype dtype() const;
  size_t ndim() const;
  // Element count (product of the shape; 1 for 0 dimensions).
  size_t size() const;
  bool is_empty_handle() const { return handle_ == nullptr; }

  // Finishes the array's pending work.
  Result<void> eval() const;
  // Starts the array's pending work without waiting.
  Result<void> async_eval() const;
  // A row-contiguous copy, always on the GPU stream.
  Result<Array> contiguous() const;
  // Elements in [start, stop) of each axis with the given strides (one entry per axis).
  Result<Array> slice(const std::vector<int32_t>& start, const std::vector<int32_t>& stop,
                      const std::vector<int32_t>& strides, Device device) const;
  // Rows [0, rows) along axis 2 of a [B, H, L, D] cache array, sharing its memory: this array
  // goes on taking rows from `rows` on in place, and nothing is written below them while the
  // result lives (see the runtime's share_prefix_rows).
  Result<Array> share_prefix_rows(int32_t rows) const;
  // Of such a view, the whole array it was shared from, taking rows past the view's in place
  // again (a snapshot resumed without copying its rows); any other array as it is.
  Result<Array> shared_buffer() const;
  // This array with the strided region replaced by update (this array is unchanged).
  Result<Array> slice_update(const Array& update, const std::vector<int32_t>& start, const std::vector<int32_t>& stop,
                             const std::vector<int32_t>& strides, Device device) const;
  // Entries at the indices along one axis.
  Result<Array> take(const Array& indices, int32_t axis, Device device) const;
  Result<Array> astype(Dtype dtype, Device device) const;
  // The same elements in row-major order under a new shape (one -1 is inferred).
  Result<Array> reshape(const std::vector<int32_t>& shape, Device device) const;
  Result<Array> transpose(const std::vector<int32_t>& axes, Device device) const;
  // A second handle on the same array; no data is copied.
  Result<Array> try_clone() const;

  // Binding-internal: the runtime handle, and adoption of a handle the caller owns.
  void* raw() const { return handle_; }
  static Array adopt(void* handle) {
    Array a;
    a.handle_ = handle;
    return a;
  }
  // Binding-internal: gives up the handle without freeing it (the runtime took it over).
  void* release() {
    void* h = handle_;
    handle_ = nullptr;
    return h;
  }

 private:
  void* handle_ = nullptr;
};

// Finishes (starts) the pending work of several arrays; status names "Array::eval" and
// "Array::async_eval".
Result<void> eval(const std::vector<const Array*>& arrays);
Result<void> async_eval(const std::vector<const Array*>& arrays);

}  // namespace tessel::mlx
