/*
 * Hands out units in ticket order under a single mutex. An acquire queues a ticket and sleeps
 * until that ticket is at the front with a unit free; giving back a unit wakes all waiters, and
 * each checks its own ticket. The state is shared with the permits, so a permit can outlive its
 * semaphore.
 */
#include "tessel/server/async/semaphore.h"

#include <algorithm>

namespace tessel::async {

Semaphore::Semaphore(size_t permits) : state_(std::make_shared<State>()) { state_->available = permits; }

namespace {

// Asks the newest holder that may yield, and has not been asked yet, for its unit: it has done
// the least work.
void ask_one_to_yield(std::map<uint64_t, common::CancelFlag>& yielding) {
  // Holder numbers only grow, so walking backwards goes from newest to oldest. With holders 3, 5
  // and 7, where 7 was already asked, 5 is cancelled.
  for (auto it = yielding.rbegin(); it != yielding.rend(); ++it) {
    if (it->second.cancelled()) continue;
    it->second.cancel();
    return;
  }
}

}  // namespace

common::Result<Permit, AcquireError> Semaphore::acquire(const Wait& wait, const Queueing& queueing) {
  std::unique_lock lock(state_->mutex);
  if (state_->closed) return common::fail(AcquireError::Closed);
  uint64_t ticket = state_->next_ticket++;
  auto& queue = state_->queue;
  if (queueing.ahead) {
    auto first_standard = std::find_if(queue.begin(), queue.end(), [](const State::Waiter& w) { return !w.ahead; });
    // Ahead tickets stay in one block at the front: with 4 ahead and 2, 3 standard, a new ahead
    // ticket 5 gives 4, 5, 2, 3.
    queue.insert(first_standard, {ticket, true});
    if (state_->available == 0) ask_one_to_yield(state_->yielding);
  } else {
    queue.push_back({ticket, false});
  }
  auto status = wait.on(lock, state_->changed, [&] {
    return state_->closed || (state_->available > 0 && queue.front().ticket == ticket);
  });
  // The ticket leaves the queue on every outcome; a timed-out one left at the front would block
  // everyone behind it.
  queue.erase(std::find_if(queue.begin(), queue.end(), [&](const State::Waiter& w) { return w.ticket == ticket; }));
  // The next waiter may now be at the front with a unit free.
  state_->changed.notify_all();
  // Checked before the status because closing also makes the wait end as Ready, with perhaps no
  // unit to take.
  if (state_->closed) return common::fail(AcquireError::Closed);
  if (status == WaitStatus::TimedOut) return common::fail(AcquireError::TimedOut);
  if (status == WaitStatus::Cancelled) return common::fail(AcquireError::Cancelled);
  // The lock has been held since the predicate saw a free unit, so the count cannot drop below
  // zero.
  --state_->available;
  uint64_t holder = 0;
  if (queueing.yield && !queueing.ahead) {
    holder = state_->next_holder++;
    state_->yielding.emplace(holder, *queueing.yield);
  }
  return Permit(state_, holder);
}

std::optional<Permit> Semaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  // Refusing while anyone is queued keeps a newcomer from overtaking waiters that have not woken
  // yet.
  if (state_->closed || state_->available == 0 || !state_->queue.empty()) return std::nullopt;
  --state_->available;
  return Permit(state_, 0);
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
    holder_ = std::exchange(other.holder_, 0);
  }
  return *this;
}

void Permit::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->available;
    if (holder_ != 0) state_->yielding.erase(holder_);
    // All are woken because only the front ticket may proceed, and a single notification could
    // reach another waiter.
    state_->changed.notify_all();
  }
  // Clearing the pointer makes a second release, or the destructor after one, do nothing.
  state_.reset();
  holder_ = 0;
}

}  // namespace tessel::async
