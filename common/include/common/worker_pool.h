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
#include <memory>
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

  size_t max_threads() const;
  // Threads alive now (busy or idle).
  size_t thread_count() const;
  // Jobs waiting for a thread.
  size_t queued() const;

 private:
  struct State;
  // The threads share the state rather than the pool: a job may drop the last reference to
  // whatever owns the pool, so the pool can be destroyed on one of its own threads, which then
  // finishes its loop on the state it still holds.
  std::shared_ptr<State> state_;
};

}  // namespace common
