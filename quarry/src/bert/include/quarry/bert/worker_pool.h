#pragma once
// A fixed set of threads that run the tasks of one parallel step at a time; the calling
// thread works too, so a pool of size 1 runs everything inline.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quarry::bert {

class WorkerPool {
 public:
  // `threads` counts the calling thread; 0 means one per core.
  explicit WorkerPool(size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  size_t size() const { return workers_.size() + 1; }

  // Calls task(i) for every i in [0, count) across the pool and returns when all are done.
  // One step at a time: callers do not overlap calls.
  void run(size_t count, const std::function<void(size_t)>& task);

 private:
  void work_loop();
  void drain();

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  const std::function<void(size_t)>* task_ = nullptr;
  size_t count_ = 0;
  std::atomic<size_t> next_{0};
  size_t generation_ = 0;
  size_t busy_ = 0;  // workers still inside the current step
  bool stopping_ = false;
};

}  // namespace quarry::bert
