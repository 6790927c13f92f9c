#include "common/cancel_flag.h"

#include <condition_variable>
#include <mutex>

namespace common {

struct CancelFlag::State {
  std::stop_source source;
  std::mutex mutex;
  std::condition_variable_any changed;
};

CancelFlag::CancelFlag() : state_(std::make_shared<State>()) {}

void CancelFlag::cancel() const { state_->source.request_stop(); }

bool CancelFlag::cancelled() const { return state_->source.stop_requested(); }

std::stop_token CancelFlag::stop_token() const { return state_->source.get_token(); }

bool CancelFlag::wait_for(std::chrono::nanoseconds duration) const {
  std::unique_lock lock(state_->mutex);
  // The stop-token wait wakes as soon as the flag is cancelled, from whichever thread.
  state_->changed.wait_for(lock, state_->source.get_token(), duration, [] { return false; });
  return !state_->source.stop_requested();
}

}  // namespace common
