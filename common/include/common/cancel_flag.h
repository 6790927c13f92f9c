#pragma once
// A shared "stop" flag between whoever started a piece of work and the work itself: timers,
// worker tasks, sleeps and transfers. Copies share one flag; cancelling is permanent and wakes
// every sleep waiting on it. Work written against the standard library's stop tokens takes
// `stop_token()`, so one flag stops both kinds.

#include <chrono>
#include <memory>
#include <stop_token>

namespace common {

class CancelFlag {
 public:
  CancelFlag();

  void cancel() const;
  bool cancelled() const;
  std::stop_token stop_token() const;

  // Blocks the calling thread for `duration` of real time or until cancelled, whichever comes
  // first. True when the whole duration passed uncancelled.
  bool wait_for(std::chrono::nanoseconds duration) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace common
