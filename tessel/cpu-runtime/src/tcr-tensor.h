#pragma once
// Tensor: a typed, strided view of a reference-counted buffer. Views (slice, transpose,
// broadcast, reshape of contiguous data) share the buffer; kernels write only fresh buffers,
// except the single-owner in-place slice update.

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tcr-dtype.h"
#include "tcr-small-vector.h"

namespace tessel::tcr::detail {

using Shape = SmallVector<int64_t, 6>;

// A failure reported to the caller through the status code and the error handler.
struct RuntimeFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& message);

// How a buffer's first rows are shared with views of them (see tcr-shared-prefix.h): within
// every `period` bytes from the start, the first `bytes` are read by such views and are never
// written in place again. All zero until the first such view.
struct SharedPrefix {
  std::atomic<int64_t> period{0};
  std::atomic<int64_t> bytes{0};  // only grows
  std::atomic<int> views{0};      // prefix views alive
  // The buffer's own reference count, behind the aliases its holders get once it is shared.
  std::weak_ptr<class Buffer> origin;
};

class Buffer {
 public:
  // Zero-filled buffers of at least this size come straight from the operating system.
  static constexpr size_t kFreshZeroBytes = size_t(1) << 20;
  // Buffers of at least this size start on a huge-page boundary; all but the fresh zero-filled
  // ones ask for huge pages.
  static constexpr size_t kHugePageBytes = size_t(2) << 20;

  Buffer(size_t bytes, bool zeroed);
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  void* data() const { return data_; }
  size_t bytes() const { return bytes_; }
  SharedPrefix& prefix() { return prefix_; }

 private:
  void* data_ = nullptr;
  size_t bytes_ = 0;
  size_t capacity_ = 0;
  bool mapped_ = false;  // from mmap rather than the heap
  bool small_ = false;   // a small block of SmallBlocks
  // Fresh zero pages, mapped for this buffer alone: given back to the system when it goes, not
  // kept in the block cache. Zero-filled requests never take cached blocks, and a KV buffer
  // sized for a whole context has every page it touched committed, so kept ones would
  // pile up a context per generation until the cache limit.
  bool fresh_zero_ = false;
  SharedPrefix prefix_;
};

// Allocates an aligned buffer (contents uninitialised unless zeroed); failure raises "failed to
// allocate".
std::shared_ptr<Buffer> allocate(size_t bytes, bool zeroed = false);

// Uninitialised f32 scratch memory for kernels, drawn from the same block cache.
class Scratch {
 public:
  explicit Scratch(int64_t count) : buf_(allocate(static_cast<size_t>(count < 0 ? 0 : count) * sizeof(float))) {}
  float* data() const { return static_cast<float*>(buf_->data()); }
  size_t bytes() const { return buf_->bytes(); }

 private:
  std::shared_ptr<Buffer> buf_;
};

// Freed large buffers are kept for reuse up to a limit (returns the previous limit); freed small
// ones are kept in a bounded set of their own (see tcr-small-blocks.h), which the limit leaves
// alone but clearing and the cached byte count include.
size_t set_buffer_cache_limit(size_t limit);
void clear_buffer_cache();
size_t buffer_cache_bytes();

struct Tensor {
  DT dtype = DT::F32;
  Shape shape;
  Shape strides;  // in elements
  int64_t offset = 0;  // in elements
  std::shared_ptr<Buffer> buf;

  int ndim() const { return static_cast<int>(shape.size()); }
  int64_t size() const;
  size_t itemsize() const { return dt_size(dtype); }
  size_t nbytes() const { return static_cast<size_t>(size()) * itemsize(); }
  bool row_contiguous() const;
  // Row-contiguous and covering its whole buffer from the start: safe to write in place when
  // nobody else holds the buffer.
  bool owns_whole_buffer() const;
  char* bytes() const { return static_cast<char*>(buf->data()) + offset * static_cast<int64_t>(itemsize()); }
  template <class T>
  T* ptr() const { return reinterpret_cast<T*>(bytes()); }
};

Shape row_strides(const Shape& shape);
int64_t shape_size(const Shape& shape);
std::string shape_text(const Shape& shape);  // "(2,3)"

// A fresh row-contiguous tensor (contents uninitialised).
Tensor new_tensor(DT dtype, Shape shape);
Tensor zeros_tensor(DT dtype, Shape shape);

// Resolves a possibly negative axis against ndim; fails naming the operation when out of range.
int normalize_axis(int axis, int ndim, const char* op);

// Broadcast shape of two shapes (numpy rules) or failure.
Shape broadcast_shapes(const Shape& a, const Shape& b, const char* op);
// View of t with the broadcast shape (stride 0 on broadcast axes).
Tensor broadcast_view(const Tensor& t, const Shape& shape, const char* op);

}  // namespace tessel::tcr::detail
