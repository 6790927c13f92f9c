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

// As above, and done is also dropped when `context` is gone by the time the result reaches the
// main thread. Called on the main thread, where the context lives.
template <class Work, class Done>
common::CancelFlag runThen(Workers& workers, MainExecutor& main, QPointer<QObject> context, Work work, Done done) {
  return runThen(workers, main, std::move(work),
                 [context = std::move(context), done = std::move(done)](auto result) mutable {
                   if (context) done(std::move(result));
                 });
}

}  // namespace halyard
