/*
 * Polls a connection probe with one-shot timers: each check that finds the client present arms the
 * next, and the first that does not cancels the token and ends the chain. Checks and the
 * destructor meet on one mutex.
 */
#include "tessel/server/http/client_watch.h"

#include <mutex>

#include "common/log.h"

namespace tessel::server {

struct ClientWatch::Shared {
  async::TimerService* timers = nullptr;
  std::function<bool()> connected;
  common::CancelFlag cancel;
  async::Duration period{};
  std::mutex mutex;  // guards the members below; held through a check
  bool stopped = false;
  async::TimerHandle next;

  static void arm(const std::shared_ptr<Shared>& self) {
    // The callback holds only a weak pointer, so a pending timer neither keeps the state alive nor
    // touches it after the watch is gone.
    self->next = self->timers->schedule_after(self->period, [weak = std::weak_ptr<Shared>(self)] {
      if (auto self = weak.lock()) self->check(self);
    });
  }

  void check(const std::shared_ptr<Shared>& self) {
    std::lock_guard lock(mutex);
    if (stopped) return;
    if (connected()) return arm(self);
    common::log(common::LogLevel::Info, "tessel_server", "client went away; stopping the work for its answer");
    stopped = true;
    cancel.cancel();
  }
};

ClientWatch::ClientWatch(async::TimerService* timers, std::function<bool()> connected, common::CancelFlag cancel,
                         async::Duration period) {
  if (timers == nullptr || !connected) return;
  shared_ = std::make_shared<Shared>();
  shared_->timers = timers;
  shared_->connected = std::move(connected);
  shared_->cancel = std::move(cancel);
  shared_->period = period;
  // Held while arming, since a check on a timer thread could otherwise touch `next` during its
  // assignment.
  std::lock_guard lock(shared_->mutex);
  Shared::arm(shared_);
}

ClientWatch::~ClientWatch() {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  shared_->stopped = true;
  shared_->next.cancel();
}

}  // namespace tessel::server
