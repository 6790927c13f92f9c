#pragma once
// A loaded model's load and last-use instants as Unix seconds: the wall clock now, less the
// whole seconds elapsed on the server's monotonic clock (never below 0).

#include <chrono>
#include <cstdint>

#include "tessel/server/app_state/app_state.h"

namespace tessel::server::lifecycle {

inline uint64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

inline uint64_t whole_seconds_since(async::TimePoint then, async::TimePoint now) {
  if (now <= then) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - then).count());
}

inline uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

struct SlotTimes {
  uint64_t loaded_at = 0;
  uint64_t last_used = 0;
  uint64_t idle_secs = 0;
};

inline SlotTimes slot_times(const LoadedModel& slot, async::TimePoint now, uint64_t now_unix) {
  uint64_t idle = whole_seconds_since(slot.last_used, now);
  return {saturating_sub(now_unix, whole_seconds_since(slot.loaded_at, now)), saturating_sub(now_unix, idle), idle};
}

}  // namespace tessel::server::lifecycle
