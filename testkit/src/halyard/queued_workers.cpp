/*
 * Queues tasks until drain() runs them on the calling thread, outside the lock, so a task can
 * queue another that the same drain picks up.
 */
#include "testkit/halyard/queued_workers.h"

namespace testkit {

common::CancelFlag QueuedWorkers::run(Task task) {
  common::CancelFlag flag;
  std::lock_guard lock(mutex_);
  tasks_.emplace_back(flag, std::move(task));
  return flag;
}

size_t QueuedWorkers::drain() {
  size_t ran = 0;
  for (;;) {
    std::pair<common::CancelFlag, Task> next;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return ran;
      next = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Cancelled tasks are dropped uncounted here; until then queued() includes them.
    if (next.first.cancelled()) continue;
    next.second(next.first);
    ++ran;
  }
}

size_t QueuedWorkers::queued() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

}  // namespace testkit
