#pragma once
// A fixed set of threads that run the tasks of parallel steps; the calling thread works on its
// own step too, so a pool of size 1 runs everything inline. Several threads may run steps at
// once: idle workers help whichever step still has tasks to hand out.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quarry {

class ParallelFor {
 public:
  // `threads` counts the calling thread; 0 means one per core.
  explicit ParallelFor(size_t threads);
  ~ParallelFor();
  ParallelFor(const ParallelFor&) = delete;
  ParallelFor& operator=(const ParallelFor&) = delete;

  size_t size() const { return workers_.size() + 1; }

  // Calls task(i) for every i in [0, count) across the pool and returns when all are done.
  void run(size_t count, const std::function<void(size_t)>& task);

 private:
  struct Step {
    const std::function<void(size_t)>* task = nullptr;
    size_t count = 0;
    std::atomic<size_t> next{0};
    size_t helpers = 0;  // workers inside drain(); guarded by mutex_
    void drain();
  };

  void work_loop();
  Step* open_step() const;  // needs mutex_

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::vector<Step*> steps_;  // steps that may still have tasks to hand out
  bool stopping_ = false;
};

}  // namespace quarry
