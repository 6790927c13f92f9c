#pragma once
// The clock every timed wait of the server reads. Production code uses the steady system
// clock; tests hand in a ManualClock and move time by hand, so timers, deadlines and
// admission gates are tested in milliseconds of real time.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace tessel::async {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // With `lock` held on entry and on return, waits on `cv` until `ready()` holds or the clock
  // reaches `deadline` (TimePoint::max(): no deadline). Returns ready().
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                          const std::function<bool()>& ready) const = 0;
  // Blocks the calling thread until the clock reaches `deadline`.
  void sleep_until(TimePoint deadline) const;
};

// The steady clock of the machine.
const Clock& system_clock();

// A clock that stands still until advanced. Waits on it notice a new time within about a
// millisecond of real time.
class ManualClock final : public Clock {
 public:
  ManualClock();
  TimePoint now() const override { return TimePoint(Duration(ticks_.load())); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                  const std::function<bool()>& ready) const override;
  void advance(Duration by) { ticks_ += by.count(); }

 private:
  std::atomic<Duration::rep> ticks_;
};

}  // namespace tessel::async
