#include "tessel/server/async/semaphore.h"

#include <algorithm>

namespace tessel::async {

Semaphore::Semaphore(size_t permits) : state_(std::make_shared<State>()) { state_->available = permits; }

common::Result<Permit, AcquireError> Semaphore::acquire(const Wait& wait) {
  std::unique_lock lock(state_->mutex);
  if (state_->closed) return common::fail(AcquireError::Closed);
  uint64_t ticket = state_->next_ticket++;
  state_->queue.push_back(ticket);
  auto status = wait.on(lock, state_->changed, [&] {
    return state_->closed || (state_->available > 0 && state_->queue.front() == ticket);
  });
  state_->queue.erase(std::find(state_->queue.begin(), state_->queue.end(), ticket));
  // The next waiter may now be at the front with a unit free.
  state_->changed.notify_all();
  if (state_->closed) return common::fail(AcquireError::Closed);
  if (status == WaitStatus::TimedOut) return common::fail(AcquireError::TimedOut);
  if (status == WaitStatus::Cancelled) return common::fail(AcquireError::Cancelled);
  --state_->available;
  return Permit(state_);
}

std::optional<Permit> Semaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (state_->closed || state_->available == 0 || !state_->queue.empty()) return std::nullopt;
  --state_->available;
  return Permit(state_);
}

void Semaphore::add_permits(size_t count) {
  std::lock_guard lock(state_->mutex);
  state_->available += count;
  state_->changed.notify_all();
}

void Semaphore::close() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  state_->changed.notify_all();
}

size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

size_t Semaphore::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Permit::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->available;
    state_->changed.notify_all();
  }
  state_.reset();
}

}  // namespace tessel::async
