#pragma once
// Reading the next product's weight ahead of its job, in time the pool's threads would spend
// waiting anyway.
//
// A decode step runs the same one-row products in the same order every step (per layer the
// q/k/v stack, o, gate/up, down; then the output head), each streaming a weight that no cache
// holds. Between two of them the memory system idles: threads done with their part wait for
// the rest, and the caller runs its single-thread operations. ReadOrder learns which product
// followed which last time; the pool posts the predicted one's ReadPlan with the current job,
// and each thread waiting for a job asks for the lines of the share it will compute in the
// predicted one (parallel_for_independent gives thread t share t), a block at a time, and drops
// it as soon as a job is published. A wrong guess costs only memory traffic: a prefetch never
// faults, not even on memory freed since the guess was learned.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace tessel::tcr::detail {

// How parallel_for_independent cuts n items (in whole grains) over up to `threads` threads:
// share t is items [t * per, (t + 1) * per), clamped to n.
struct ShareSplit {
  static constexpr int kMaxShares = 64;
  int64_t n = 0;
  int64_t per = 0;
  int count = 0;

  static ShareSplit of(int64_t n, int64_t grain, int threads);
  int64_t begin(int t) const { return t * per < n ? t * per : n; }
  int64_t end(int t) const { return (t + 1) * per < n ? (t + 1) * per : n; }
};

// The bytes a job reads, by item of its split (a weight row, the pair of rows one piece of a
// stacked product reads, or a run of one attention head's cached keys and values): item i is
// item_bytes bytes in every stream (codes, scales, biases; keys, values). Items follow each
// other in a stream, in groups of group_items (0: one group) group_stride bytes apart, so item i
// is at base + (i / group_items) * group_stride + (i % group_items) * item_bytes.
struct ReadPlan {
  static constexpr int kMaxStreams = 6;
  struct Stream {
    const char* base = nullptr;
    int64_t item_bytes = 0;
    int64_t group_items = 0;
    int64_t group_stride = 0;

    const char* item(int64_t i) const {
      return group_items > 0 ? base + i / group_items * group_stride + i % group_items * item_bytes
                             : base + i * item_bytes;
    }
  };
  Stream streams[kMaxStreams];
  int stream_count = 0;
  // Items longer than a block are read ahead in this many parts (each a slice of the item's
  // bytes, its streams one after the other), so a thread looks for a new job between parts.
  int item_parts = 1;
  ShareSplit split;  // set by the job that runs the product

  void add(const void* base, int64_t item_bytes, int64_t group_items = 0, int64_t group_stride = 0) {
    if (stream_count < kMaxStreams)
      streams[stream_count++] = Stream{static_cast<const char*>(base), item_bytes, group_items, group_stride};
  }
  // Parts of about a block each for items of `item_bytes` over all streams.
  static int parts_for(int64_t item_bytes);
  bool empty() const { return stream_count == 0 || split.count == 0; }
  // The product's identity: where its weight's first stream starts.
  const void* key() const { return stream_count > 0 ? streams[0].base : nullptr; }
};

// Which product followed which. Products are told in the order they run; each one's successor
// is relearned every time it runs, so a changed order is followed from its first repeat.
class ReadOrder {
 public:
  // Weights come and go with models; past this many products the table starts over.
  static constexpr size_t kMaxKnown = 4096;

  // Records that `plan`'s product runs now, right after the one told before it, and returns the
  // product that ran right after it last time (null while unknown). The pointer stays valid
  // until the next call.
  const ReadPlan* next_after(const ReadPlan& plan);

  size_t known() const { return next_.size(); }

 private:
  std::unordered_map<const void*, ReadPlan> next_;
  const void* last_ = nullptr;
};

// A thread reads ahead this much at a time between looks for a new job,
constexpr int64_t kReadAheadBlockBytes = 4096;
// and at most this much of its share: half the core's own cache (L2 here), as more would push
// out the share's start before the job comes.
constexpr int64_t kReadAheadShareBytes = 256 << 10;

// Asks for the next block of share `share` of plan, from *next on (clamped into the share),
// and moves *next past it; false once the share's first kReadAheadShareBytes are done. *next
// counts items, or parts of items (item * item_parts + part) when item_parts > 1.
bool read_ahead_block(const ReadPlan& plan, int share, int64_t* next);

// read_ahead_block's walk: calls ask(from, to) for each run of bytes of the next block.
template <class Ask>
bool next_read_block(const ReadPlan& plan, int share, int64_t* next, Ask&& ask) {
  if (share < 0 || share >= plan.split.count) return false;
  int64_t item_bytes = 0;
  for (int s = 0; s < plan.stream_count; ++s) item_bytes += plan.streams[s].item_bytes;
  item_bytes = std::max<int64_t>(1, item_bytes);
  const int64_t parts = std::max(1, plan.item_parts);
  // Positions count parts of items (items themselves when an item is one part).
  const int64_t b = plan.split.begin(share) * parts;
  const int64_t e =
      std::min(plan.split.end(share) * parts, b + std::max<int64_t>(1, kReadAheadShareBytes * parts / item_bytes));
  const int64_t u0 = std::max(*next, b);
  if (u0 >= e) return false;
  if (parts == 1) {
    const int64_t u1 = std::min(e, u0 + std::max<int64_t>(1, kReadAheadBlockBytes / item_bytes));
    for (int s = 0; s < plan.stream_count; ++s) {
      // A contiguous run per group of items.
      const ReadPlan::Stream& st = plan.streams[s];
      for (int64_t i = u0; i < u1;) {
        const int64_t run_end = st.group_items > 0 ? std::min(u1, (i / st.group_items + 1) * st.group_items) : u1;
        ask(st.item(i), st.item(i) + (run_end - i) * st.item_bytes);
        i = run_end;
      }
    }
    *next = u1;
    return true;
  }
  // Part p of an item: bytes [p * item_bytes / parts, (p + 1) * item_bytes / parts) of its
  // streams' bytes one after the other.
  const int64_t item = u0 / parts, part = u0 % parts;
  const int64_t lo = part * item_bytes / parts, hi = (part + 1) * item_bytes / parts;
  int64_t at = 0;
  for (int s = 0; s < plan.stream_count && at < hi; ++s) {
    const ReadPlan::Stream& st = plan.streams[s];
    const int64_t from = std::max(lo, at), to = std::min(hi, at + st.item_bytes);
    if (from < to) ask(st.item(item) + (from - at), st.item(item) + (to - at));
    at += st.item_bytes;
  }
  *next = u0 + 1;
  return true;
}

}  // namespace tessel::tcr::detail
