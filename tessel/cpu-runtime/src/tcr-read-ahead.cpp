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

bool read_ahead_block(const ReadPlan& plan, int share, int64_t* next) {
  if (share < 0 || share >= plan.split.count) return false;
  int64_t item_bytes = 0;
  for (int s = 0; s < plan.stream_count; ++s) item_bytes += plan.streams[s].item_bytes;
  const int64_t b = plan.split.begin(share);
  const int64_t e =
      std::min(plan.split.end(share), b + std::max<int64_t>(1, kReadAheadShareBytes / std::max<int64_t>(1, item_bytes)));
  const int64_t i0 = std::max(*next, b);
  if (i0 >= e) return false;
  const int64_t i1 = std::min(e, i0 + std::max<int64_t>(1, kReadAheadBlockBytes / std::max<int64_t>(1, item_bytes)));
  // A core has room for only so many lines in flight, and a prefetch that finds no room is
  // dropped: the lines are asked for a few at a time, no faster than one core's share of the
  // memory's bandwidth brings them in.
  const uint64_t gap = ticks_per_burst();
  uint64_t due = __rdtsc();
  int in_burst = 0;
  for (int s = 0; s < plan.stream_count; ++s) {
    const ReadPlan::Stream& st = plan.streams[s];
    const uintptr_t first = reinterpret_cast<uintptr_t>(st.base + i0 * st.item_bytes) & ~uintptr_t(63);
    const uintptr_t last = reinterpret_cast<uintptr_t>(st.base + i1 * st.item_bytes);
    for (uintptr_t p = first; p < last; p += 64) {
      if (in_burst++ == kBurstLines) {
        in_burst = 1;
        due += gap;
        while (__rdtsc() < due) _mm_pause();
      }
      _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
    }
  }
  *next = i1;
  return true;
}

}  // namespace tessel::tcr::detail
