#pragma once
// A shared "stop" flag between whoever started a piece of work and the work itself: timers,
// worker tasks and sleeps. Copies share one flag; cancelling is permanent and wakes every
// sleep waiting on it.

#include <chrono>
#include <memory>

namespace halyard {

class CancelFlag {
 public:
  CancelFlag();

  void cancel() const;
  bool cancelled() const;

  // Blocks the calling thread for `duration` of real time or until cancelled, whichever comes
  // first. True when the whole duration passed uncancelled.
  bool waitFor(std::chrono::nanoseconds duration) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace halyard
