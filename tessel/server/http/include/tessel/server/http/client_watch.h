#pragma once
// Watches, while a request is being handled, whether its client is still connected, and
// cancels the request's token once it is not: work for an answer nobody will read (a blocking
// generation, a wait in the GPU queue) then stops as it would at the request's time limit.

#include <functional>
#include <memory>

#include "tessel/server/async/cancel.h"
#include "tessel/server/async/timer.h"

namespace tessel::server {

inline constexpr async::Duration kClientWatchPeriod = std::chrono::milliseconds(250);

class ClientWatch {
 public:
  // Checks `connected` every `period` on `timers`; nothing without timers or a probe.
  ClientWatch(async::TimerService* timers, std::function<bool()> connected, common::CancelFlag cancel,
              async::Duration period = kClientWatchPeriod);
  // Stops watching; a check that is running finishes first.
  ~ClientWatch();
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tessel::server
