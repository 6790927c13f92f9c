#include "halyard/foundation/cancel_flag.h"

#include <condition_variable>
#include <mutex>

namespace halyard {

struct CancelFlag::State {
  mutable std::mutex mutex;
  std::condition_variable changed;
  bool cancelled = false;
};

CancelFlag::CancelFlag() : state_(std::make_shared<State>()) {}

void CancelFlag::cancel() const {
  {
    std::lock_guard lock(state_->mutex);
    state_->cancelled = true;
  }
  state_->changed.notify_all();
}

bool CancelFlag::cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

bool CancelFlag::waitFor(std::chrono::nanoseconds duration) const {
  std::unique_lock lock(state_->mutex);
  return !state_->changed.wait_for(lock, duration, [&] { return state_->cancelled; });
}

}  // namespace halyard
