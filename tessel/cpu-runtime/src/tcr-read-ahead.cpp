#include "tcr-read-ahead.h"

#include <immintrin.h>
#include <x86intrin.h>

#include <algorithm>
#include <chrono>

namespace tessel::tcr::detail {
namespace {

// Lines asked for at once, and the pace: bytes per nanosecond (GB/s) one core brings in.
constexpr int kBurstLines = 8;
constexpr double kBytesPerNs = 10;

// Time-stamp counter ticks per burst at that pace, from the counter's rate measured once.
uint64_t ticks_per_burst() {
  static const uint64_t ticks = [] {
    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    const uint64_t c0 = __rdtsc();
    while (Clock::now() - t0 < std::chrono::microseconds(50)) _mm_pause();
    const double ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
    const double per_ns = double(__rdtsc() - c0) / ns;
    return uint64_t(per_ns * kBurstLines * 64 / kBytesPerNs);
  }();
  return ticks;
}

}  // namespace

ShareSplit ShareSplit::of(int64_t n, int64_t grain, int threads) {
  ShareSplit s;
  s.n = n;
  const int64_t grains = (n + grain - 1) / grain;
  s.count = int(std::min<int64_t>(std::min(threads, kMaxShares), grains));
  s.per = s.count > 0 ? (grains + s.count - 1) / s.count * grain : 0;
  return s;
}

const ReadPlan* ReadOrder::next_after(const ReadPlan& plan) {
  if (last_) {
    if (next_.size() >= kMaxKnown && !next_.contains(last_)) next_.clear();
    next_[last_] = plan;
  }
  last_ = plan.key();
  const auto it = next_.find(last_);
  return it == next_.end() ? nullptr : &it->second;
}

int ReadPlan::parts_for(int64_t item_bytes) {
  return int(std::clamp<int64_t>((item_bytes + kReadAheadBlockBytes - 1) / kReadAheadBlockBytes, 1, 1 << 20));
}

namespace {

// A core has room for only so many lines in flight, and a prefetch that finds no room is
// dropped: the lines are asked for a few at a time, no faster than one core's share of the
// memory's bandwidth brings them in.
class PacedLines {
 public:
  void ask(const char* from, const char* to) {
    const uintptr_t last = reinterpret_cast<uintptr_t>(to);
    for (uintptr_t p = reinterpret_cast<uintptr_t>(from) & ~uintptr_t(63); p < last; p += 64) {
      if (in_burst_++ == kBurstLines) {
        in_burst_ = 1;
        due_ += gap_;
        while (__rdtsc() < due_) _mm_pause();
      }
      _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
    }
  }

 private:
  uint64_t gap_ = ticks_per_burst();
  uint64_t due_ = __rdtsc();
  int in_burst_ = 0;
};

}  // namespace

bool read_ahead_block(const ReadPlan& plan, int share, int64_t* next) {
  PacedLines lines;
  return next_read_block(plan, share, next, [&](const char* from, const char* to) { lines.ask(from, to); });
}

}  // namespace tessel::tcr::detail
