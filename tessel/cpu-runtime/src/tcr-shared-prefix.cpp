#include "tcr-shared-prefix.h"

#include <sys/mman.h>
#include <cstring>
#include <algorithm>
#include <unistd.h>

#include "tcr-kernels.h"

namespace tessel::tcr::detail {
namespace {

// Held by every tensor of the appended array once its buffer is shared: when the last of them
// goes and only prefix views remain, nobody reads the rows past theirs again.
struct LiveHolders {
  explicit LiveHolders(std::shared_ptr<Buffer> b) : buf(std::move(b)) {}
  LiveHolders(const LiveHolders&) = delete;
  LiveHolders& operator=(const LiveHolders&) = delete;
  std::shared_ptr<Buffer> buf;
  ~LiveHolders() {
    SharedPrefix& p = buf->prefix();
    const int views = p.views.load(std::memory_order_acquire);
    if (views == 0 || buf.use_count() != 1 + views) return;
    const int64_t period = p.period.load(std::memory_order_acquire), kept = p.bytes.load(std::memory_order_acquire);
    const int64_t page = sysconf(_SC_PAGE_SIZE);
    char* base = static_cast<char*>(buf->data());
    for (int64_t at = 0; at + period <= int64_t(buf->bytes()); at += period) {
      const uintptr_t from = (reinterpret_cast<uintptr_t>(base + at + kept) + page - 1) / page * page;
      const uintptr_t to = reinterpret_cast<uintptr_t>(base + at + period) / page * page;
      if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    }
  }
};

// Clears each period of the buffer past its first `kept` bytes: whole pages go back to the system
// (they read as zeros again), the rest of the page they start in is zeroed.
void clear_past(Buffer& buf, int64_t period, int64_t kept) {
  const int64_t page = sysconf(_SC_PAGE_SIZE);
  char* base = static_cast<char*>(buf.data());
  for (int64_t at = 0; at + period <= int64_t(buf.bytes()); at += period) {
    char* from = base + at + kept;
    char* end = base + at + period;
    char* whole = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(from) + page - 1) / page * page);
    std::memset(from, 0, size_t(std::min(whole, end) - from));
    const uintptr_t to = reinterpret_cast<uintptr_t>(end) / page * page;
    if (to > reinterpret_cast<uintptr_t>(whole)) madvise(whole, to - reinterpret_cast<uintptr_t>(whole), MADV_DONTNEED);
    if (to > reinterpret_cast<uintptr_t>(whole) && end > reinterpret_cast<char*>(to))
      std::memset(reinterpret_cast<char*>(to), 0, size_t(end - reinterpret_cast<char*>(to)));
  }
}

// Held by every tensor of one prefix view.
struct PrefixHolder {
  explicit PrefixHolder(std::shared_ptr<Buffer> b) : buf(std::move(b)) {}
  PrefixHolder(const PrefixHolder&) = delete;
  PrefixHolder& operator=(const PrefixHolder&) = delete;
  std::shared_ptr<Buffer> buf;
  ~PrefixHolder() { buf->prefix().views.fetch_sub(1, std::memory_order_acq_rel); }
};

Tensor rows_copy(const Tensor& t, int64_t rows) {
  return contiguous_copy(slice(t, SliceRegion{{0, 0, 0, 0}, {t.shape[0], t.shape[1], rows, t.shape[3]}, {1, 1, 1, 1}}));
}

}  // namespace

Tensor share_prefix_rows(Tensor& live, int64_t rows) {
  if (live.ndim() != 4 || rows < 0 || rows > live.shape[2]) fail("[share_prefix_rows] no rows [0, " + std::to_string(rows) + ") in " + shape_text(live.shape) + ".");
  if (!live.owns_whole_buffer() || live.size() == 0) return rows_copy(live, rows);
  const int64_t row_bytes = live.shape[3] * int64_t(live.itemsize());
  const int64_t period = live.shape[2] * row_bytes;
  SharedPrefix& p = live.buf->prefix();
  const int64_t known = p.period.load(std::memory_order_acquire);
  if (known != 0 && known != period) return rows_copy(live, rows);  // shared before in another layout

  std::shared_ptr<Buffer> origin = known == 0 ? live.buf : p.origin.lock();
  if (!origin) return rows_copy(live, rows);
  if (known == 0) {
    p.origin = origin;
    p.period.store(period, std::memory_order_release);
  }
  int64_t shared = p.bytes.load(std::memory_order_acquire);
  while (shared < rows * row_bytes && !p.bytes.compare_exchange_weak(shared, rows * row_bytes, std::memory_order_acq_rel)) {
  }
  p.views.fetch_add(1, std::memory_order_acq_rel);
  if (known == 0) {
    auto holders = std::make_shared<LiveHolders>(origin);
    live.buf = std::shared_ptr<Buffer>(holders, origin.get());
  }
  auto holder = std::make_shared<PrefixHolder>(origin);
  Tensor view = slice(live, SliceRegion{{0, 0, 0, 0}, {live.shape[0], live.shape[1], rows, live.shape[3]}, {1, 1, 1, 1}});
  view.buf = std::shared_ptr<Buffer>(holder, origin.get());
  return view;
}

std::optional<Tensor> shared_buffer_of(const Tensor& view, bool only_handle) {
  if (view.ndim() != 4 || view.offset != 0 || !view.buf || view.size() == 0) return std::nullopt;
  SharedPrefix& p = view.buf->prefix();
  const int64_t row_bytes = view.shape[3] * int64_t(view.itemsize());
  const int64_t period = p.period.load(std::memory_order_acquire);
  if (period == 0 || row_bytes == 0 || period % row_bytes != 0) return std::nullopt;
  const int64_t live_origin_holders = p.origin.use_count();
  std::shared_ptr<Buffer> origin = p.origin.lock();
  if (!origin || origin.get() != view.buf.get()) return std::nullopt;
  Tensor whole;
  whole.dtype = view.dtype;
  whole.shape = Shape{view.shape[0], view.shape[1], period / row_bytes, view.shape[3]};
  whole.strides = row_strides(whole.shape);
  if (whole.strides != view.strides || origin->bytes() != whole.nbytes() || view.shape[2] > whole.shape[2])
    return std::nullopt;
  // Only where nothing else appends to the buffer and the rows past the view's are free to take:
  // otherwise the first append would copy the whole buffer, capacity and all. When the view alone
  // reads the buffer (one prefix view, held by this tensor only), the rows it does not hold are
  // nobody's, even where a longer view once read them.
  const int views = p.views.load(std::memory_order_acquire);
  if (live_origin_holders != views) return std::nullopt;
  const int64_t held = view.shape[2] * row_bytes;
  if (only_handle && views == 1 && view.buf.use_count() == 1) p.bytes.store(held, std::memory_order_release);
  if (p.bytes.load(std::memory_order_acquire) > held) return std::nullopt;
  // The rows past the view's hold what the run that shared them wrote after them: they read as
  // the zeros of a new buffer again.
  clear_past(*origin, period, held);
  auto holders = std::make_shared<LiveHolders>(std::move(origin));
  Buffer* data = holders->buf.get();
  whole.buf = std::shared_ptr<Buffer>(holders, data);
  return whole;
}

bool may_write_in_place(const Tensor& t, int64_t first_row) {
  if (!t.buf || t.buf.use_count() != 1 || !t.owns_whole_buffer()) return false;
  SharedPrefix& p = t.buf->prefix();
  const int64_t shared = p.bytes.load(std::memory_order_acquire);
  if (shared == 0) return true;
  if (first_row < 0 || t.ndim() != 4) return false;
  const int64_t row_bytes = t.shape[3] * int64_t(t.itemsize());
  if (t.shape[2] * row_bytes != p.period.load(std::memory_order_acquire) || first_row * row_bytes < shared) return false;
  // t's holders and the prefix views are the only holders of the buffer itself.
  return p.origin.use_count() == 1 + p.views.load(std::memory_order_acquire);
}

}  // namespace tessel::tcr::detail
