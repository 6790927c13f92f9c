/*
 * Implements the steady system clock and the hand-moved one behind the same wait contract. A
 * system wait sleeps on the condition variable itself, while a manual wait polls, since advancing
 * that clock signals no one.
 */
#include "tessel/server/async/clock.h"

namespace tessel::async {
namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                  const std::function<bool()>& ready) const override {
    // Without a deadline the wait can end only through ready(), hence the constant true.
    if (deadline == TimePoint::max()) {
      cv.wait(lock, ready);
      return true;
    }
    return cv.wait_until(lock, deadline, ready);
  }
};

}  // namespace

void Clock::sleep_until(TimePoint deadline) const {
  std::mutex mutex;
  std::condition_variable cv;
  std::unique_lock lock(mutex);
  // The mutex and condition variable are local, so no one can notify them, and the predicate stays
  // false: only the deadline ends this wait.
  wait_until(lock, cv, deadline, [] { return false; });
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

// Starts well after the epoch so that "now minus a duration" never goes below it.
ManualClock::ManualClock() : ticks_(std::chrono::duration_cast<Duration>(std::chrono::hours(24 * 365)).count()) {}

bool ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                             const std::function<bool()>& ready) const {
  while (!ready()) {
    if (now() >= deadline) return ready();
    // The lock is released for up to a millisecond per round, which lets other threads change what
    // ready() reads.
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tessel::async
