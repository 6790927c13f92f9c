#pragma once
// The SSD tier's durations: whole microseconds on the monotonic clock, 0 when an interval runs
// backwards.

#include <chrono>
#include <cstdint>

namespace tessel::kv_ssd {

using SteadyClock = std::chrono::steady_clock;

inline uint64_t micros_between(SteadyClock::time_point a, SteadyClock::time_point b) {
  const auto d = b - a;
  return d.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

inline uint64_t micros_since(SteadyClock::time_point start) { return micros_between(start, SteadyClock::now()); }

}  // namespace tessel::kv_ssd
