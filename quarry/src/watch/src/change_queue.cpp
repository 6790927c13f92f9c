/*
 * Keeps two counters, a closed flag and the time of the last change under one mutex; each push or
 * close wakes the waiters after releasing it. settle builds the quiet period on top of the waits.
 */
#include "change_queue.h"

namespace quarry::watch {

void ChangeQueue::push_change() {
  {
    std::lock_guard lock(mutex_);
    ++changes_;
    last_change_ = std::chrono::steady_clock::now();
  }
  wake_.notify_all();
}

void ChangeQueue::push_pause() {
  {
    std::lock_guard lock(mutex_);
    ++pauses_;
  }
  wake_.notify_all();
}

void ChangeQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.notify_all();
}

bool ChangeQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool ChangeQueue::change_waiting() const {
  std::lock_guard lock(mutex_);
  return changes_ != 0;
}

std::chrono::steady_clock::time_point ChangeQueue::last_change() const {
  std::lock_guard lock(mutex_);
  return last_change_;
}

Wake ChangeQueue::wait_change(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // The condition is tested before sleeping, so a message pushed earlier is not lost. Closed wins
  // over waiting changes.
  if (!wake_.wait_until(lock, deadline, [&] { return closed_ || changes_ != 0; })) return Wake::Timeout;
  if (closed_) return Wake::Closed;
  changes_ = 0;
  return Wake::Change;
}

Wake ChangeQueue::wait_change_or_pause(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (!wake_.wait_until(lock, deadline, [&] { return closed_ || changes_ != 0 || pauses_ != 0; })) return Wake::Timeout;
  if (closed_) return Wake::Closed;
  // Waiting pause messages stay counted too, and are reported once the change is taken.
  if (changes_ != 0) return Wake::Change;
  pauses_ = 0;
  return Wake::Pause;
}

Wake settle(ChangeQueue& queue, std::chrono::milliseconds quiet) {
  for (;;) {
    // With `quiet` at 2 s and the last change 5 s ago, the deadline has already passed and the
    // wait times out at once, which means settled.
    switch (queue.wait_change(queue.last_change() + quiet)) {
      case Wake::Change: continue;
      case Wake::Closed: return Wake::Closed;
      case Wake::Timeout:
      case Wake::Pause: return Wake::Change;
    }
  }
}

}  // namespace quarry::watch
