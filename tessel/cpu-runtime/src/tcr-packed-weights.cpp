/*
 * Keeps packed forms of weights in one process-wide list, ordered by last use and bounded by a
 * byte limit. A lookup first drops entries that only the cache still holds, then returns a match
 * or runs the caller's pack function and may keep its result. One mutex guards the list and its
 * byte count, but packing runs without it.
 */
#include "tcr-packed-weights.h"

#include <algorithm>
#include <list>
#include <mutex>

namespace tessel::tcr::detail {
namespace {

struct Entry {
  std::shared_ptr<Buffer> source;  // keeps the weight from being written in place
  DT dtype;
  Shape shape, strides;
  int64_t offset;
  int kind;
  int64_t parameter;
  Scratch packed;
  // Size when inserted, subtracted again on removal so that kept_ stays the sum over the list.
  size_t bytes;

  bool matches(const Tensor& w, int k, int64_t p) const {
    // Comparing addresses is enough: the entry's own reference keeps the buffer alive, so no new
    // buffer can take its address. Views of one buffer that differ in offset or strides get
    // separate entries.
    return source.get() == w.buf.get() && dtype == w.dtype && shape == w.shape && strides == w.strides &&
           offset == w.offset && kind == k && parameter == p;
  }
};

class PackedWeights {
 public:
  Scratch get(const Tensor& w, int kind, int64_t parameter, const std::function<Scratch()>& pack) {
    {
      std::lock_guard lock(mu_);
      drop_unheld_locked();
      for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->matches(w, kind, parameter)) {
          entries_.splice(entries_.begin(), entries_, it);  // most recently used first
          return entries_.front().packed;
        }
    }
    // Packed outside the lock: two callers may pack the same weight at once, and one keeps it.
    Scratch packed = pack();
    const size_t bytes = packed.bytes();
    if (!w.buf || bytes > limit_) return packed;
    std::lock_guard lock(mu_);
    // Another caller may have inserted this form during packing; a second entry would count its
    // bytes twice.
    for (const Entry& e : entries_)
      if (e.matches(w, kind, parameter)) return packed;
    // Evicts from the least recently used end. With limit 100, kept 90 and 30 new bytes, dropping
    // a last entry of 25 leaves 65, and 95 fits.
    while (!entries_.empty() && kept_ + bytes > limit_) {
      kept_ -= entries_.back().bytes;
      entries_.pop_back();
    }
    entries_.push_front({w.buf, w.dtype, w.shape, w.strides, w.offset, kind, parameter, packed, bytes});
    kept_ += bytes;
    return packed;
  }

  void drop_unheld() {
    std::lock_guard lock(mu_);
    drop_unheld_locked();
  }

  size_t kept() {
    std::lock_guard lock(mu_);
    return kept_;
  }

  size_t set_limit(size_t limit) {
    std::lock_guard lock(mu_);
    const size_t old = limit_;
    limit_ = limit;
    while (!entries_.empty() && kept_ > limit_) {
      kept_ -= entries_.back().bytes;
      entries_.pop_back();
    }
    return old;
  }

 private:
  // The caller must hold mu_, which is not recursive, so locking here would deadlock.
  void drop_unheld_locked() {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->source.use_count() == 1) {
        kept_ -= it->bytes;
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  std::list<Entry> entries_;
  size_t kept_ = 0;
  // The 12 Hz speech decoder packs into about 580 MB (its f32 weights are 470 MB).
  size_t limit_ = size_t(1) << 30;
};

PackedWeights& packed_weights() {
  static PackedWeights* cache = new PackedWeights();  // lives past static destruction of users
  return *cache;
}

}  // namespace

Scratch packed_weight(const Tensor& w, int kind, int64_t parameter, const std::function<Scratch()>& pack) {
  return packed_weights().get(w, kind, parameter, pack);
}

void drop_unheld_packed_weights() { packed_weights().drop_unheld(); }

size_t packed_weight_bytes() { return packed_weights().kept(); }

size_t set_packed_weight_limit(size_t limit) { return packed_weights().set_limit(limit); }

}  // namespace tessel::tcr::detail
