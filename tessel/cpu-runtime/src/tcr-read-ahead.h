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

// The bytes a product reads from its weight, by item of its split (a weight row, or the pair
// of rows one piece of a stacked product reads): item i is item_bytes bytes at base + i *
// item_bytes in every stream (codes, scales, biases; each a run of whole rows).
struct ReadPlan {
  static constexpr int kMaxStreams = 6;
  struct Stream {
    const char* base = nullptr;
    int64_t item_bytes = 0;
  };
  Stream streams[kMaxStreams];
  int stream_count = 0;
  ShareSplit split;  // set by the job that runs the product

  void add(const void* base, int64_t item_bytes) {
    if (stream_count < kMaxStreams) streams[stream_count++] = Stream{static_cast<const char*>(base), item_bytes};
  }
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

// Asks for the next block of share `share` of plan, from item *next on (clamped into the
// share), and moves *next past it; false once the share's first kReadAheadShareBytes are done.
bool read_ahead_block(const ReadPlan& plan, int share, int64_t* next);

}  // namespace tessel::tcr::detail
