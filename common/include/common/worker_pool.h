#pragma once
// A pool of threads for work that blocks (socket reads, model loads, file writes). Threads are
// started on demand up to a maximum; beyond it, jobs wait in arrival order. A thread left idle
// longer than the idle limit ends, so a burst does not keep its threads for the life of the
// process.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace common {

class WorkerPool {
 public:
  // idle_limit 0: threads never end before the pool does.
  explicit WorkerPool(size_t max_threads, std::chrono::milliseconds idle_limit = std::chrono::milliseconds(0));
  // Runs every queued job, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a job. Jobs submitted after shutdown() began are dropped; false then.
  bool submit(std::function<void()> job);

  // Lets the queued jobs run and joins every thread; later submits are refused.
  void shutdown();

  size_t max_threads() const { return max_threads_; }
  // Threads alive now (busy or idle).
  size_t thread_count() const;
  // Jobs waiting for a thread.
  size_t queued() const;

 private:
  void worker_loop();

  const size_t max_threads_;
  const std::chrono::milliseconds idle_limit_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;  // joined at shutdown; ended threads are joined as they leave
  std::vector<std::thread::id> finished_;
  size_t alive_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace common
