#include "testkit/halyard/queued_workers.h"

namespace testkit {

halyard::CancelFlag QueuedWorkers::run(Task task) {
  halyard::CancelFlag flag;
  std::lock_guard lock(mutex_);
  tasks_.emplace_back(flag, std::move(task));
  return flag;
}

size_t QueuedWorkers::drain() {
  size_t ran = 0;
  for (;;) {
    std::pair<halyard::CancelFlag, Task> next;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return ran;
      next = std::move(tasks_.front());
      tasks_.pop_front();
    }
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
