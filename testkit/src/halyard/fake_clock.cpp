/*
 * A clock that moves only when told to, so code that sleeps can be tested without waiting.
 * Sleeping records the duration and advances all three times together; setWall() shifts wall time
 * alone, like a user changing the system clock.
 */
#include "testkit/halyard/fake_clock.h"

namespace testkit {

FakeClock::FakeClock()
    : wall_(std::chrono::sys_days{std::chrono::June / 1 / 2025} + std::chrono::hours(12)),
      monotonic_(std::chrono::seconds(1000)),
      continuous_(std::chrono::seconds(1000)) {}

FakeClock::WallTime FakeClock::wallNow() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

FakeClock::Duration FakeClock::monotonicNow() const {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

FakeClock::Duration FakeClock::continuousNow() const {
  std::lock_guard lock(mutex_);
  return continuous_;
}

bool FakeClock::sleepFor(Duration duration, const common::CancelFlag& flag) {
  {
    // Recorded even when already cancelled. The lock ends here because advance() takes the same
    // mutex.
    std::lock_guard lock(mutex_);
    sleeps_.push_back(duration);
  }
  if (flag.cancelled()) return false;
  advance(duration);
  return !flag.cancelled();
}

void FakeClock::advance(Duration duration) {
  std::lock_guard lock(mutex_);
  wall_ += std::chrono::duration_cast<WallTime::duration>(duration);
  monotonic_ += duration;
  continuous_ += duration;
}

void FakeClock::setWall(WallTime wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

std::vector<FakeClock::Duration> FakeClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

}  // namespace testkit
