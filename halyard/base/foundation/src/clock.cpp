/*
 * Reads the system clocks, the two steady ones through one helper in nanoseconds, and leaves
 * sleeping to the cancel flag.
 */
#include "halyard/base/foundation/clock.h"

#include <time.h>

namespace halyard {
namespace {

Clock::Duration readClock(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  // 2 s and 5 ns give 2,000,000,005.
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

Clock::WallTime SystemClock::wallNow() const { return std::chrono::system_clock::now(); }
Clock::Duration SystemClock::monotonicNow() const { return readClock(CLOCK_MONOTONIC); }
Clock::Duration SystemClock::continuousNow() const { return readClock(CLOCK_BOOTTIME); }

bool SystemClock::sleepFor(Duration duration, const common::CancelFlag& flag) { return flag.wait_for(duration); }

}  // namespace halyard
