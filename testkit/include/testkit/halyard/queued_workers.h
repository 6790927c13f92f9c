#pragma once
// Worker tasks that wait until the test drains them, then run on the test's thread: the test
// decides when background work happens relative to the main thread.

#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

#include "halyard/base/foundation/workers.h"

namespace testkit {

class QueuedWorkers final : public halyard::Workers {
 public:
  common::CancelFlag run(Task task) override;

  // Runs the queued tasks (and those they start) in order; cancelled ones are skipped. Returns
  // how many ran.
  size_t drain();
  size_t queued() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::pair<common::CancelFlag, Task>> tasks_;
};

}  // namespace testkit
