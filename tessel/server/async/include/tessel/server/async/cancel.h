#pragma once
// Bounded waits. A Wait says how long one wait may last: until a deadline on a clock, until a
// common::CancelFlag (shared by copying: whoever holds a copy can cancel the work) is cancelled,
// or both.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include "common/cancel_flag.h"
#include "tessel/server/async/clock.h"

namespace tessel::async {

enum class WaitStatus { Ready, TimedOut, Cancelled };

class Wait {
 public:
  static Wait forever() { return Wait(); }
  static Wait until(TimePoint deadline, const Clock& clock = system_clock()) {
    Wait w;
    w.deadline_ = deadline;
    w.clock_ = &clock;
    return w;
  }
  static Wait after(Duration timeout, const Clock& clock = system_clock()) {
    return until(clock.now() + timeout, clock);
  }
  // The same wait, ended early when the token is cancelled.
  Wait or_cancelled(const common::CancelFlag& token) const {
    Wait w = *this;
    w.cancel_ = token;
    return w;
  }

  const Clock& clock() const { return *clock_; }
  TimePoint deadline() const { return deadline_; }
  const std::optional<common::CancelFlag>& cancel() const { return cancel_; }
  bool cancelled() const { return cancel_ && cancel_->cancelled(); }

  // With `lock` held, waits on `cv` until `ready()` holds, the deadline passes or the token is
  // cancelled; a cancelled token wakes the wait at once. Ready wins over the other two.
  template <class Ready>
  WaitStatus on(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Ready&& ready) const;

 private:
  TimePoint deadline_ = TimePoint::max();
  const Clock* clock_ = &system_clock();
  std::optional<common::CancelFlag> cancel_;
};

template <class Ready>
WaitStatus Wait::on(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Ready&& ready) const {
  while (true) {
    if (ready()) return WaitStatus::Ready;
    if (cancelled()) return WaitStatus::Cancelled;
    if (deadline_ != TimePoint::max() && clock_->now() >= deadline_) return WaitStatus::TimedOut;
    if (!cancel_) {
      clock_->wait_until(lock, cv, deadline_, ready);
      continue;
    }
    // The wake-up callback takes the lock, and it may run at once (already cancelled) or be
    // running while it is removed: it is registered and removed with the lock released, and
    // the state is looked at again afterwards.
    std::mutex* mutex = lock.mutex();
    lock.unlock();
    {
      std::stop_callback wake(cancel_->stop_token(), [mutex, &cv] {
        std::lock_guard guard(*mutex);
        cv.notify_all();
      });
      lock.lock();
      clock_->wait_until(lock, cv, deadline_, [&] { return ready() || cancelled(); });
      lock.unlock();
    }
    lock.lock();
  }
}

}  // namespace tessel::async
