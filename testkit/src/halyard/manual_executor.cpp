/*
 * Runs posted functions and timers on the calling thread, against a clock that advance() moves by
 * hand. Posted work goes before due timers, and due timers go by due time and then by order of
 * scheduling. Callbacks run with the mutex released, so they can post or schedule more work.
 */
#include "testkit/halyard/manual_executor.h"

#include <algorithm>

namespace testkit {

void ManualExecutor::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(fn));
}

common::CancelFlag ManualExecutor::postAfter(std::chrono::nanoseconds delay, std::function<void()> fn) {
  common::CancelFlag flag;
  // A negative delay counts as zero, so the timer is due at the current time.
  const auto due = clock_.monotonicNow() + std::max(delay, std::chrono::nanoseconds(0));
  std::lock_guard lock(mutex_);
  timers_.push_back({due, nextOrder_++, flag, std::move(fn)});
  return flag;
}

bool ManualExecutor::takeDueTimer(std::chrono::nanoseconds now, Timer& out) {
  std::lock_guard lock(mutex_);
  std::erase_if(timers_, [](const Timer& t) { return t.flag.cancelled(); });
  auto earliest = std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
    return a.due != b.due ? a.due < b.due : a.order < b.order;
  });
  if (earliest == timers_.end() || earliest->due > now) return false;
  out = std::move(*earliest);
  timers_.erase(earliest);
  return true;
}

size_t ManualExecutor::runPending() {
  size_t ran = 0;
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (!queue_.empty()) {
        next = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    if (next) {
      next();
      ++ran;
      continue;
    }
    Timer timer;
    if (!takeDueTimer(clock_.monotonicNow(), timer)) return ran;
    // Checked again because the flag can be cancelled after takeDueTimer() released the lock.
    if (!timer.flag.cancelled()) {
      timer.fn();
      ++ran;
    }
  }
}

// Steps from one due time to the next, so a callback sees the clock at its own due time. With
// timers due at 10 and 30, advance(20) from 0 stops at 10, runs that timer, then stops at 20 and
// leaves the other pending.
void ManualExecutor::advance(std::chrono::nanoseconds duration) {
  const auto end = clock_.monotonicNow() + duration;
  runPending();
  for (;;) {
    std::chrono::nanoseconds nextDue = end;
    {
      std::lock_guard lock(mutex_);
      for (const auto& t : timers_)
        if (!t.flag.cancelled() && t.due < nextDue) nextDue = t.due;
    }
    const auto now = clock_.monotonicNow();
    if (nextDue > now) clock_.advance(nextDue - now);
    runPending();
    if (nextDue >= end) return;
  }
}

size_t ManualExecutor::pendingTimers() const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::count_if(timers_.begin(), timers_.end(), [](const Timer& t) { return !t.flag.cancelled(); }));
}

}  // namespace testkit
