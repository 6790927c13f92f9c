/*
 * Adds each byte count to a time-stamped window and returns the average rate over that window,
 * under one mutex, so threads can share a meter.
 */
#include "halyard/helpers/downloader/speed_meter.h"

#include <algorithm>

namespace halyard {

int64_t SpeedMeter::record(int64_t bytes) {
  std::lock_guard lock(mutex_);
  const auto now = clock_.monotonicNow();
  samples_.emplace_back(now, bytes);
  while (now - samples_.front().first > kWindow) samples_.pop_front();
  int64_t sum = 0;
  for (const auto& sample : samples_) sum += sample.second;
  // At least one second is used as the divisor; a lone sample has an elapsed time of zero.
  const Clock::Duration elapsed = std::max<Clock::Duration>(now - samples_.front().first, std::chrono::seconds(1));
  const double seconds = std::chrono::duration<double>(elapsed).count();
  return static_cast<int64_t>(static_cast<double>(sum) / seconds);
}

}  // namespace halyard
