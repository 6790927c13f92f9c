#pragma once
// A clock that only moves when told: advance() moves the wall, monotonic and continuous times
// together, and sleepFor() returns at once after moving them by the asked duration, so code
// that waits minutes runs in no time.

#include <mutex>
#include <vector>

#include "halyard/base/foundation/clock.h"

namespace testkit {

class FakeClock final : public halyard::Clock {
 public:
  // Starts at 2025-06-01 12:00:00 UTC wall time, 1000 s monotonic and continuous time.
  FakeClock();

  WallTime wallNow() const override;
  Duration monotonicNow() const override;
  Duration continuousNow() const override;
  bool sleepFor(Duration duration, const common::CancelFlag& flag) override;

  void advance(Duration duration);
  void setWall(WallTime wall);
  // Every duration asked of sleepFor, in order.
  std::vector<Duration> sleeps() const;

 private:
  mutable std::mutex mutex_;
  WallTime wall_;
  Duration monotonic_;
  Duration continuous_;
  std::vector<Duration> sleeps_;
};

}  // namespace testkit
