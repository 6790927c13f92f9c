/*
 * Passes events into the channel without blocking the sender and counts those a full channel
 * refuses.
 */
#include "tessel/server/metrics_drainer/metrics_drainer.h"

#include "common/log.h"

namespace tessel::server {

void DrainerHandle::try_emit(MetricEvent event) const {
  if (!tx_) return;
  if (tx_->try_send(std::move(event)) != async::SendStatus::Full) return;
  // fetch_add returns the count before this drop, so drops 1, 65 and 129 see 0, 64 and 128 and
  // warn.
  const uint64_t before = dropped_->fetch_add(1, std::memory_order_relaxed);
  if (before % 64 == 0) {
    common::log(common::LogLevel::Warn, "tessel_server::metrics_drainer", "metrics_drainer: channel full, event dropped",
                {{"dropped_total", std::to_string(before + 1)}});
  }
}

std::pair<DrainerHandle, async::Receiver<MetricEvent>> make_drainer_channel(size_t capacity) {
  auto [tx, rx] = async::make_channel<MetricEvent>(capacity);
  return {DrainerHandle(std::move(tx)), std::move(rx)};
}

}  // namespace tessel::server
