#include "common/worker_pool.h"

#include <algorithm>

namespace common {

WorkerPool::WorkerPool(size_t max_threads, std::chrono::milliseconds idle_limit)
    : max_threads_(std::max<size_t>(1, max_threads)), idle_limit_(idle_limit) {}

WorkerPool::~WorkerPool() { shutdown(); }

bool WorkerPool::submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  jobs_.push_back(std::move(job));
  if (idle_ > jobs_.size() - 1) {
    wake_.notify_one();
    return true;
  }
  if (alive_ < max_threads_) {
    // Threads that ended on their idle limit are joined here, so the list stays short.
    for (auto id : finished_) {
      auto it = std::find_if(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == id; });
      if (it != threads_.end()) {
        it->join();
        threads_.erase(it);
      }
    }
    finished_.clear();
    ++alive_;
    threads_.emplace_back([this] { worker_loop(); });
  } else {
    wake_.notify_one();
  }
  return true;
}

void WorkerPool::worker_loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // whatever the job holds is released before the thread waits again
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woken = true;
    if (idle_limit_.count() > 0) {
      woken = wake_.wait_for(lock, idle_limit_, [&] { return !jobs_.empty() || stopping_; });
    } else {
      wake_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
    }
    --idle_;
    if (!woken) break;
  }
  --alive_;
  if (!stopping_) finished_.push_back(std::this_thread::get_id());
}

void WorkerPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
    finished_.clear();
  }
  wake_.notify_all();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // a job that shuts its own pool down cannot join itself
    } else {
      t.join();
    }
  }
}

size_t WorkerPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return alive_;
}

size_t WorkerPool::queued() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

}  // namespace common
