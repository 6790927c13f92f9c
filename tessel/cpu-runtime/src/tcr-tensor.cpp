#include "tcr-tensor.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tcr-memory.h"
#include "tcr-small-blocks.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Buffers are served rounded up (to 64 bytes, a size class or whole pages): under the address
// sanitizer the bytes past an array's end are poisoned while it lives, so a kernel that writes a
// whole vector past its last element is caught there rather than hidden in the rounding.
#define TCR_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define TCR_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define TCR_POISON(p, n) ((void)(p), (void)(n))
#define TCR_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace tessel::tcr::detail {

void fail(const std::string& message) { throw RuntimeFailure(message); }

namespace {

// Freed large blocks are kept for reuse up to the cache limit: fresh pages of the operating
// system cost a fault each on first touch, and a decode step frees and allocates blocks of
// the same sizes every time.
class BlockCache {
 public:
  static constexpr size_t kMinCached = size_t(16) << 10;

  // Cached blocks come in size classes, eight to each doubling of the size. A buffer that grows
  // a little at every step (a self-attention cache made anew each token) then finds the block
  // its previous size gave back, instead of faulting in fresh pages for every step and filling
  // the cache with blocks no request fits. The tail past a request is address space only until
  // a later request of the same class touches it.
  static size_t class_bytes(size_t bytes) {
    size_t top = size_t(1) << (63 - __builtin_clzll(bytes));
    size_t step = std::max<size_t>(4096, top / 8);
    return (bytes + step - 1) / step * step;
  }

  struct Block {
    void* data;  // 64-byte aligned
    size_t capacity;
    bool mapped;  // straight from mmap (released with munmap), else from aligned_alloc
  };

  static void release(const Block& b) {
    if (b.mapped) munmap(b.data, b.capacity);
    else std::free(b.data);
  }

  // A block of at least `capacity` bytes (and not much more), or none.
  bool take(size_t capacity, Block* got) {
    std::lock_guard lock(mu_);
    auto it = free_.lower_bound(capacity);
    if (it == free_.end() || it->first > capacity + capacity / 4) return false;
    *got = it->second;
    cached_ -= it->second.capacity;
    free_.erase(it);
    return true;
  }

  bool put(const Block& b) {
    std::lock_guard lock(mu_);
    if (cached_ + b.capacity > limit_) return false;
    free_.emplace(b.capacity, b);
    cached_ += b.capacity;
    return true;
  }

  size_t set_limit(size_t limit) {
    std::lock_guard lock(mu_);
    size_t old = limit_;
    limit_ = limit;
    trim_locked();
    return old;
  }

  void clear() {
    std::lock_guard lock(mu_);
    size_t keep = limit_;
    limit_ = 0;
    trim_locked();
    limit_ = keep;
  }

  size_t cached() {
    std::lock_guard lock(mu_);
    return cached_;
  }

 private:
  void trim_locked() {
    while (cached_ > limit_ && !free_.empty()) {
      auto it = std::prev(free_.end());
      release(it->second);
      cached_ -= it->first;
      free_.erase(it);
    }
  }

  std::mutex mu_;
  std::multimap<size_t, Block> free_;
  size_t cached_ = 0;
  size_t limit_ = default_limit();

  // An eighth of the machine's memory, at most 2 GiB: enough for a decode step's and a prefill
  // chunk's temporaries without holding back memory that model weights need.
  static size_t default_limit() {
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    size_t physical = pages > 0 && page > 0 ? size_t(pages) * size_t(page) : size_t(8) << 30;
    return std::min(physical / 8, size_t(2) << 30);
  }
};

// `bytes` (a multiple of the small page) of fresh memory starting on a huge-page boundary and,
// when `advise`, marked for huge pages, or null. Weights and large temporaries are read as long
// streams: huge pages spare the page walks of every 4 KB along the way (a decode step reads the
// whole model).
void* map_huge_pages(size_t bytes, bool advise = true) {
  const size_t span = bytes + Buffer::kHugePageBytes;
  void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  char* raw = static_cast<char*>(p);
  const uintptr_t at = reinterpret_cast<uintptr_t>(raw);
  char* start = raw + ((Buffer::kHugePageBytes - at % Buffer::kHugePageBytes) % Buffer::kHugePageBytes);
  // Only [start, start + bytes) stays mapped, so releasing the block unmaps exactly that.
  if (start > raw) munmap(raw, size_t(start - raw));
  if (raw + span > start + bytes) munmap(start + bytes, size_t(raw + span - (start + bytes)));
  if (advise) madvise(start, bytes, MADV_HUGEPAGE);
  return start;
}

BlockCache& block_cache() {
  static BlockCache* cache = new BlockCache();  // lives past static destruction of users
  return *cache;
}

}  // namespace

size_t set_buffer_cache_limit(size_t limit) { return block_cache().set_limit(limit); }
void clear_buffer_cache() {
  block_cache().clear();
  SmallBlocks::clear();
}
size_t buffer_cache_bytes() { return block_cache().cached() + SmallBlocks::kept_bytes(); }

Buffer::Buffer(size_t bytes, bool zeroed) : bytes_(bytes) {
  size_t rounded = ((bytes == 0 ? 1 : bytes) + 63) / 64 * 64;
  if (zeroed && rounded >= kFreshZeroBytes) {
    // Fresh pages of the operating system are zero already and cost nothing until touched, so
    // a large zero-filled array (a KV buffer sized for the whole context) is nearly free. They
    // stay small pages (on a huge-page boundary all the same): such a buffer is written a few
    // rows per head at a time, and a huge page would commit and clear 2 MB for each head's
    // first rows, where the kernel may first compact memory to find one, stalling the writer.
    // On a busy 15-core machine those faults took a sixth of a one-thread prompt's time.
    rounded = (rounded + 4095) / 4096 * 4096;
    void* p = rounded >= kHugePageBytes ? map_huge_pages(rounded, false) : nullptr;
    if (p == nullptr) p = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) fail("[malloc] failed to allocate " + std::to_string(bytes) + " bytes");
    data_ = p;
    capacity_ = rounded;
    mapped_ = true;
    fresh_zero_ = true;
    memory_stats_add(bytes_);
    TCR_POISON(static_cast<char*>(data_) + bytes_, capacity_ - bytes_);
    return;
  }
  if (rounded <= SmallBlocks::kMaxBytes) {
    data_ = SmallBlocks::take(rounded);
    capacity_ = SmallBlocks::class_bytes(rounded);
    small_ = data_ != nullptr;
  } else if (rounded >= BlockCache::kMinCached) {
    rounded = BlockCache::class_bytes(rounded);
    BlockCache::Block b;
    if (block_cache().take(rounded, &b)) {
      data_ = b.data;
      capacity_ = b.capacity;
      mapped_ = b.mapped;
    }
  }
  if (data_ == nullptr && rounded >= kHugePageBytes) {
    data_ = map_huge_pages(rounded);
    capacity_ = rounded;
    mapped_ = data_ != nullptr;
  }
  if (data_ == nullptr) {
    data_ = std::aligned_alloc(64, rounded);
    capacity_ = rounded;
  }
  if (data_ == nullptr)
    fail("[malloc] failed to allocate " + std::to_string(bytes) + " bytes");
  if (zeroed) std::memset(data_, 0, bytes_);
  memory_stats_add(bytes_);
  TCR_POISON(static_cast<char*>(data_) + bytes_, capacity_ - bytes_);
}

Buffer::~Buffer() {
  memory_stats_remove(bytes_);
  TCR_UNPOISON(data_, capacity_);
  if (small_) {
    SmallBlocks::give(data_, capacity_);
    return;
  }
  const BlockCache::Block b{data_, capacity_, mapped_};
  if (fresh_zero_ || capacity_ < BlockCache::kMinCached || !block_cache().put(b)) BlockCache::release(b);
}

std::shared_ptr<Buffer> allocate(size_t bytes, bool zeroed) {
  // Sizes past what the address space can hold would wrap in the alignment rounding.
  if (bytes > (size_t(1) << 46)) fail("[malloc] failed to allocate " + std::to_string(bytes) + " bytes");
  try {
    return std::make_shared<Buffer>(bytes, zeroed);
  } catch (const std::bad_alloc&) {
    fail("[malloc] failed to allocate " + std::to_string(bytes) + " bytes");
  }
}

int64_t shape_size(const Shape& shape) {
  int64_t n = 1;
  for (auto d : shape) n *= d;
  return n;
}

int64_t Tensor::size() const { return shape_size(shape); }

Shape row_strides(const Shape& shape) {
  Shape s(shape.size());
  int64_t acc = 1;
  for (int i = static_cast<int>(shape.size()) - 1; i >= 0; --i) {
    s[i] = acc;
    acc *= shape[i];
  }
  return s;
}

bool Tensor::row_contiguous() const {
  int64_t acc = 1;
  for (int i = ndim() - 1; i >= 0; --i) {
    if (shape[i] == 0) return true;
    if (shape[i] != 1 && strides[i] != acc) return false;
    acc *= shape[i];
  }
  return true;
}

bool Tensor::owns_whole_buffer() const {
  return offset == 0 && row_contiguous() && buf && buf->bytes() == nbytes();
}

std::string shape_text(const Shape& shape) {
  std::string s = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ",";
    s += std::to_string(shape[i]);
  }
  return s + ")";
}

namespace {

Tensor make_tensor(DT dtype, Shape shape, bool zeroed) {
  for (auto d : shape)
    if (d < 0) fail("[array] negative dimension in shape " + shape_text(shape));
  // The byte count must not wrap: an absurd shape is an allocation failure, not a small buffer.
  uint64_t bytes = dt_size(dtype);
  for (auto d : shape)
    if (__builtin_mul_overflow(bytes, static_cast<uint64_t>(d), &bytes))
      fail("[malloc] failed to allocate an array of shape " + shape_text(shape) + " (size overflows)");
  Tensor t;
  t.dtype = dtype;
  t.strides = row_strides(shape);
  t.shape = std::move(shape);
  t.buf = allocate(bytes, zeroed);
  return t;
}

}  // namespace

Tensor new_tensor(DT dtype, Shape shape) { return make_tensor(dtype, std::move(shape), false); }

Tensor zeros_tensor(DT dtype, Shape shape) { return make_tensor(dtype, std::move(shape), true); }

int normalize_axis(int axis, int ndim, const char* op) {
  int a = axis < 0 ? axis + ndim : axis;
  if (a < 0 || a >= ndim)
    fail(std::string("[") + op + "] Invalid axis " + std::to_string(axis) + " for array with " +
         std::to_string(ndim) + " dimensions.");
  return a;
}

Shape broadcast_shapes(const Shape& a, const Shape& b, const char* op) {
  size_t n = std::max(a.size(), b.size());
  Shape out(n);
  for (size_t i = 0; i < n; ++i) {
    int64_t da = i < n - a.size() ? 1 : a[i - (n - a.size())];
    int64_t db = i < n - b.size() ? 1 : b[i - (n - b.size())];
    if (da != db && da != 1 && db != 1)
      fail(std::string("[") + op + "] Shapes " + shape_text(a) + " and " + shape_text(b) + " cannot be broadcast.");
    out[i] = da == 1 ? db : da;
  }
  return out;
}

Tensor broadcast_view(const Tensor& t, const Shape& shape, const char* op) {
  if (shape.size() < t.shape.size())
    fail(std::string("[") + op + "] Cannot broadcast array of shape " + shape_text(t.shape) + " into shape " +
         shape_text(shape) + ".");
  Tensor v = t;
  size_t lead = shape.size() - t.shape.size();
  v.shape = shape;
  v.strides.assign(shape.size(), 0);
  for (size_t i = 0; i < t.shape.size(); ++i) {
    int64_t from = t.shape[i], to = shape[lead + i];
    if (from == to) {
      v.strides[lead + i] = t.strides[i];
    } else if (from == 1) {
      v.strides[lead + i] = 0;
    } else {
      fail(std::string("[") + op + "] Cannot broadcast array of shape " + shape_text(t.shape) + " into shape " +
           shape_text(shape) + ".");
    }
  }
  return v;
}

}  // namespace tessel::tcr::detail
