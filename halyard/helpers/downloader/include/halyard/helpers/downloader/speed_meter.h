#pragma once
// Download throughput over the last 10 s. Each record() adds a sample (negative when bytes
// were thrown away) and returns the sum of the samples of the window divided by its span, at
// least 1 s, so the first record of a download returns its own count.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "halyard/base/foundation/clock.h"

namespace halyard {

class SpeedMeter {
 public:
  static constexpr std::chrono::seconds kWindow{10};

  explicit SpeedMeter(const Clock& clock) : clock_(clock) {}

  // Bytes per second, truncated toward zero. A sample exactly 10 s old still counts.
  int64_t record(int64_t bytes);

 private:
  const Clock& clock_;
  std::mutex mutex_;
  std::deque<std::pair<Clock::Duration, int64_t>> samples_;  // (monotonic time, bytes), oldest first
};

}  // namespace halyard
