#pragma once
// Time as the app reads it: the wall clock (dates shown and stored), a monotonic clock that
// stops while the machine sleeps (time-outs of work in progress), and a continuous clock that
// keeps counting through sleep (CLOCK_BOOTTIME: how long ago something last happened). Tests use
// testkit's FakeClock, whose sleeps return at once and move its time forward.

#include <chrono>

#include "common/cancel_flag.h"

namespace halyard {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual WallTime wallNow() const = 0;
  virtual Duration monotonicNow() const = 0;
  virtual Duration continuousNow() const = 0;

  // Blocks a worker thread for `duration` (never call it on the main thread). False when
  // `flag` was cancelled before the time was up.
  virtual bool sleepFor(Duration duration, const common::CancelFlag& flag) = 0;
};

class SystemClock final : public Clock {
 public:
  WallTime wallNow() const override;
  Duration monotonicNow() const override;
  Duration continuousNow() const override;
  bool sleepFor(Duration duration, const common::CancelFlag& flag) override;
};

}  // namespace halyard
