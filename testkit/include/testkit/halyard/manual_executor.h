#pragma once
// The main thread of a test: calls posted to it wait until the test pumps it, and timers fire
// when the test moves the fake clock past them. Everything runs on the test's own thread.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "halyard/base/foundation/main_executor.h"
#include "testkit/halyard/fake_clock.h"

namespace testkit {

class ManualExecutor final : public halyard::MainExecutor {
 public:
  explicit ManualExecutor(FakeClock& clock) : clock_(clock) {}

  using halyard::MainExecutor::post;
  using halyard::MainExecutor::postAfter;

  void post(std::function<void()> fn) override;
  common::CancelFlag postAfter(std::chrono::nanoseconds delay, std::function<void()> fn) override;

  // Runs the queued calls and the timers due by now, and whatever those queue in turn, until
  // nothing runnable is left. Returns how many calls ran.
  size_t runPending();

  // Moves the clock forward by `duration`, stopping at each timer's time to run it (and what is
  // queued by then), so timers set by timers fire in time order.
  void advance(std::chrono::nanoseconds duration);

  // Timers not yet fired or cancelled.
  size_t pendingTimers() const;

 private:
  struct Timer {
    std::chrono::nanoseconds due;
    uint64_t order;
    common::CancelFlag flag;
    std::function<void()> fn;
  };
  // The earliest timer due at or before `now`, removed from the list; false when there is none.
  bool takeDueTimer(std::chrono::nanoseconds now, Timer& out);

  FakeClock& clock_;
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  std::vector<Timer> timers_;
  uint64_t nextOrder_ = 0;
};

}  // namespace testkit
