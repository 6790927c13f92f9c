#pragma once
// Work that must not run on the main thread (disk, network, child processes): each task gets a
// common::CancelFlag to check between its steps, and hands its result back to the main thread with
// runThen(). The app uses ThreadWorkers; tests use testkit's QueuedWorkers, which runs the
// tasks when the test drains it.

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include "common/cancel_flag.h"
#include "halyard/base/foundation/main_executor.h"

namespace common {
class WorkerPool;
}

namespace halyard {

class Workers {
 public:
  using Task = std::function<void(const common::CancelFlag&)>;
  virtual ~Workers() = default;

  // Starts task off the main thread. Cancelling the returned flag tells the task to stop; a
  // task cancelled before it starts does not run.
  virtual common::CancelFlag run(Task task) = 0;
};

class ThreadWorkers final : public Workers {
 public:
  explicit ThreadWorkers(size_t maxThreads = 4);
  // Waits for the running tasks; queued ones still run.
  ~ThreadWorkers() override;
  common::CancelFlag run(Task task) override;

 private:
  std::unique_ptr<common::WorkerPool> pool_;
};

// Runs work on a worker, then done(result) on the main thread, unless the returned flag was
// cancelled by then: a cancelled task's result is dropped.
template <class Work, class Done>
common::CancelFlag runThen(Workers& workers, MainExecutor& main, Work work, Done done) {
  return workers.run([&main, work = std::move(work), done = std::move(done)](const common::CancelFlag& flag) mutable {
    if (flag.cancelled()) return;
    auto result = work(flag);
    main.post([flag, done = std::move(done), result = std::move(result)]() mutable {
      if (!flag.cancelled()) done(std::move(result));
    });
  });
}

}  // namespace halyard
