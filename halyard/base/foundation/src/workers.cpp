/*
 * Runs tasks on a thread pool; a task cancelled before its turn is skipped, and a running one can
 * watch the same flag.
 */
#include "halyard/base/foundation/workers.h"

#include "common/worker_pool.h"

namespace halyard {

ThreadWorkers::ThreadWorkers(size_t maxThreads)
    : pool_(std::make_unique<common::WorkerPool>(maxThreads, std::chrono::seconds(30))) {}

ThreadWorkers::~ThreadWorkers() { pool_->shutdown(); }

common::CancelFlag ThreadWorkers::run(Task task) {
  common::CancelFlag flag;
  pool_->submit([flag, task = std::move(task)] {
    if (!flag.cancelled()) task(flag);
  });
  return flag;
}

}  // namespace halyard
