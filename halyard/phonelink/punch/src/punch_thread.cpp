/*
 * Runs posted calls and due timers on one thread. The loop empties the queue first, then runs one
 * due timer, then spins briefly and finally sleeps. The mutex guards the queue, the timers and the
 * flags, and is released while a callback runs, so callbacks may post more work.
 */
#include "halyard/phonelink/punch/punch_thread.h"

#include <pthread.h>

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace halyard {
namespace {

constexpr std::chrono::microseconds kSpin{50};

// Standard heaps keep the largest element in front, so ordering by "later" puts the earliest timer
// there. Equal due times run in the order they were posted.
template <class T>
bool later(const T& a, const T& b) {
  return a.due != b.due ? a.due > b.due : a.order > b.order;
}

}  // namespace

PunchThread::PunchThread(Clock& clock) : clock_(clock) {
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "punch");
    run();
  });
}

PunchThread::~PunchThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void PunchThread::post(std::function<void()> fn) {
  bool notify = false;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    // Raised after the push and under the lock, so a spinning thread that sees the new count will
    // find the call in the queue.
    posted_.fetch_add(1, std::memory_order_release);
    notify = waiting_;
  }
  if (notify) wake_.notify_one();
}

common::CancelFlag PunchThread::postAfter(std::chrono::nanoseconds delay, std::function<void()> fn) {
  common::CancelFlag flag;
  const auto due = clock_.continuousNow() + std::max(delay, std::chrono::nanoseconds(0));
  bool notify = false;
  {
    std::lock_guard lock(mutex_);
    // The post count stays as it is: a spin soon runs out, and the sleep after it is measured from
    // the new front timer.
    timers_.push_back({due, nextOrder_++, flag, std::move(fn)});
    std::push_heap(timers_.begin(), timers_.end(), later<Timer>);
    notify = waiting_;
  }
  if (notify) wake_.notify_one();
  return flag;
}

bool PunchThread::spinForWork(uint64_t seen, std::chrono::nanoseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  do {
    for (int i = 0; i < 64; ++i) {
      if (posted_.load(std::memory_order_acquire) != seen) return true;
#if defined(__x86_64__)
      _mm_pause();
#endif
    }
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

void PunchThread::run() {
  std::unique_lock lock(mutex_);
  std::deque<std::function<void()>> batch;
  while (!stopping_) {
    if (!queue_.empty()) {
      // Calls posted by this batch land in the emptied queue and run in the next one, which keeps
      // their order.
      batch.swap(queue_);
      lock.unlock();
      for (auto& fn : batch) fn();
      batch.clear();
      lock.lock();
      continue;
    }
    if (!timers_.empty()) {
      const auto now = clock_.continuousNow();
      if (timers_.front().due <= now) {
        std::pop_heap(timers_.begin(), timers_.end(), later<Timer>);
        Timer timer = std::move(timers_.back());
        timers_.pop_back();
        lock.unlock();
        if (!timer.flag.cancelled()) timer.fn();
        lock.lock();
        continue;
      }
    }
    // Read under the lock with the queue empty, so any later post changes the count and ends the
    // spin.
    const uint64_t seen = posted_.load(std::memory_order_acquire);
    const auto untilTimer = timers_.empty() ? kSpin : timers_.front().due - clock_.continuousNow();
    lock.unlock();
    const bool more = spinForWork(seen, std::min<std::chrono::nanoseconds>(kSpin, untilTimer));
    lock.lock();
    if (more || !queue_.empty() || stopping_) continue;
    // Set under the lock that the wait releases as it sleeps, so a post either is seen above or
    // sends a notify.
    waiting_ = true;
    if (timers_.empty())
      wake_.wait(lock);
    else
      wake_.wait_for(lock, timers_.front().due - clock_.continuousNow());
    waiting_ = false;
  }
}

}  // namespace halyard
