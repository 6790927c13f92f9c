/*
 * One thread runs callbacks from a map ordered by due time; scheduling and cancelling edit that
 * map under its mutex and wake the thread to pick its next wait again. Handles share the map's
 * state, so they stay usable after the service ends. The ticker uses no thread of its own: it
 * blocks its caller until the next point of a fixed time grid.
 */
#include "tessel/server/async/timer.h"

#include <algorithm>

namespace tessel::async {

struct TimerHandle::Shared {
  struct Entry {
    uint64_t id;
    std::function<void()> callback;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::multimap<TimePoint, Entry> pending;  // by due time, then by scheduling order
  bool stopping = false;
};

bool TimerHandle::cancel() {
  if (!service_) return false;
  std::function<void()> dropped;  // released outside the lock
  std::lock_guard lock(service_->mutex);
  // The map is keyed by time, not by id, so finding a timer takes a linear scan.
  for (auto it = service_->pending.begin(); it != service_->pending.end(); ++it) {
    if (it->second.id == id_) {
      dropped = std::move(it->second.callback);
      service_->pending.erase(it);
      service_->changed.notify_all();
      return true;
    }
  }
  return false;
}

bool TimerHandle::pending() const {
  if (!service_) return false;
  std::lock_guard lock(service_->mutex);
  return std::any_of(service_->pending.begin(), service_->pending.end(),
                     [&](const auto& e) { return e.second.id == id_; });
}

TimerService::TimerService(const Clock& clock)
    : clock_(clock), shared_(std::make_shared<TimerHandle::Shared>()), thread_([this] { run(); }) {}

TimerService::~TimerService() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    shared_->changed.notify_all();
  }
  // The lock is released before joining, since run() needs it to see the stop flag. A callback
  // already running is waited for.
  thread_.join();
  std::lock_guard lock(shared_->mutex);
  // Handles may keep the shared state alive, so the callbacks and what they captured are freed
  // here, and pending() turns false.
  shared_->pending.clear();
}

TimerHandle TimerService::schedule_at(TimePoint when, std::function<void()> callback) {
  static std::atomic<uint64_t> next_id{1};
  uint64_t id = next_id++;
  std::lock_guard lock(shared_->mutex);
  shared_->pending.emplace(when, TimerHandle::Shared::Entry{id, std::move(callback)});
  shared_->changed.notify_all();
  return TimerHandle(shared_, id);
}

TimerHandle TimerService::schedule_after(Duration delay, std::function<void()> callback) {
  return schedule_at(clock_.now() + delay, std::move(callback));
}

void TimerService::run() {
  std::unique_lock lock(shared_->mutex);
  while (!shared_->stopping) {
    if (shared_->pending.empty()) {
      clock_.wait_until(lock, shared_->changed, TimePoint::max(), [&] {
        return shared_->stopping || !shared_->pending.empty();
      });
      continue;
    }
    auto first = shared_->pending.begin();
    // Copied, because the entry may be cancelled and erased while the wait below has released the
    // lock.
    TimePoint due = first->first;
    if (clock_.now() < due) {
      // Woken early by a new, earlier timer or a cancel; the loop looks again.
      clock_.wait_until(lock, shared_->changed, due, [&] {
        return shared_->stopping || shared_->pending.empty() || shared_->pending.begin()->first != due;
      });
      continue;
    }
    auto callback = std::move(first->second.callback);
    // Erased before the callback starts, so from here on cancel() and pending() return false for
    // this timer.
    shared_->pending.erase(first);
    lock.unlock();
    // Runs without the lock, so a callback may itself schedule or cancel timers.
    callback();
    // Destroys the captures while still unlocked, as their destructors may use the timers too.
    callback = nullptr;
    lock.lock();
  }
}

// A period of at least one clock unit keeps the division in tick() from dividing by zero.
Ticker::Ticker(Duration period, const Clock& clock)
    : clock_(clock), period_(std::max(period, Duration(1))), start_(clock.now()), next_(start_) {}

bool Ticker::tick(const std::optional<common::CancelFlag>& cancel) {
  std::unique_lock lock(mutex_);
  TimePoint now = clock_.now();
  if (now < next_) {
    Wait wait = Wait::until(next_, clock_);
    if (cancel) wait = wait.or_cancelled(*cancel);
    if (wait.on(lock, wake_, [] { return false; }) == WaitStatus::Cancelled) return false;
    // Stepping from the planned time, not from now, keeps a late wake-up from shifting the grid.
    next_ += period_;
    return true;
  }
  if (cancel && cancel->cancelled()) return false;
  // Missed ticks are skipped: the next one is the first point of the grid after now.
  auto periods = (now - start_) / period_;
  // With start 0, period 10 and now 37, three periods have passed and the next tick is at 40.
  next_ = start_ + period_ * (periods + 1);
  return true;
}

}  // namespace tessel::async
