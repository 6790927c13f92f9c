/*
 * Moves metric events from the channel to the database on a thread of its own, so that emitters do
 * not wait for SQLite. In Full mode spawn_drainer makes the channel and starts the task;
 * drainer_task gathers events until a batch is full or its window ends, and flush_batch has a pool
 * worker store them through write_batch_to_db and waits for the result. A failed batch is logged
 * and given up, and the loop goes on. The task ends when the channel closes or stop is cancelled,
 * after writing what is still queued.
 */
#include "tessel/server/metrics_drainer/drainer_task.h"

#include <exception>
#include <vector>

#include "common/log.h"
#include "tessel/core/warning_window.h"

namespace tessel::server {
namespace {

constexpr const char* kTarget = "tessel_server::metrics_drainer";

using Batch = std::vector<MetricEvent>;

// Rethrows to get back at the exception's type, so the pointer must not be null.
std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// Writes one batch on a blocking worker and waits for it; every outcome is only logged.
void flush_batch(const Batch& batch, const std::filesystem::path& db_path, const std::atomic<uint64_t>& dropped,
                 async::BlockingPool& workers) {
  // A window without events ends here, so an idle server neither opens the database nor creates
  // its folder.
  if (batch.empty()) return;
  // The closure owns copies of the batch and path, so the worker holds no reference to the
  // caller's objects.
  auto write = workers.spawn([events = batch, path = db_path] { return write_batch_to_db(path, events); });
  try {
    auto written = write.get();
    if (!written.ok()) {
      // A full disk fails every batch alike: said once, then again each minute with the count.
      const std::string error = written.error().message();
      warning_window::warn(kTarget, "metrics_drainer: SQLite write error", error, {{"error", error}});
    } else if (common::min_log_level() <= common::LogLevel::Debug) {
      common::log(common::LogLevel::Debug, kTarget, "metrics_drainer: flushed batch to SQLite",
                  {{"observations", std::to_string(written.value())}});
    }
  } catch (...) {
    const std::string error = failure_text(std::current_exception());
    warning_window::warn(kTarget, "metrics_drainer: blocking write task panicked", error, {{"error", error}});
  }
  if (const uint64_t total = dropped.load(std::memory_order_relaxed); total > 0 &&
                                                                      common::min_log_level() <= common::LogLevel::Debug) {
    common::log(common::LogLevel::Debug, kTarget, "metrics_drainer: cumulative events dropped due to backpressure",
                {{"total_dropped", std::to_string(total)}});
  }
}

void drainer_task(async::Receiver<MetricEvent> events, const std::filesystem::path& db_path,
                  const std::atomic<uint64_t>& dropped, async::BlockingPool& workers, const async::Clock& clock,
                  const common::CancelFlag& stop) {
  common::log(common::LogLevel::Info, kTarget, "metrics_drainer: task started", {{"db_path", db_path.string()}});
  Batch batch;
  batch.reserve(kDrainerBatchCapacity);
  bool open = true;
  while (open) {
    // The window's deadline is fixed when it opens; arrivals do not move it.
    const async::Wait window = async::Wait::until(clock.now() + kDrainerBatchWindow, clock).or_cancelled(stop);
    while (batch.size() < kDrainerBatchCapacity) {
      auto received = events.receive(window);
      if (received.status == async::ReceiveStatus::Value) {
        batch.push_back(std::move(*received.value));
        continue;
      }
      // A timeout keeps the task running; a closed channel or a cancelled wait ends the outer loop
      // after the final writes.
      open = received.status == async::ReceiveStatus::TimedOut;
      break;
    }
    if (!open) {
      // Stopped or closed: what is still queued goes out too, in batches of the usual size.
      while (auto event = events.try_receive()) {
        batch.push_back(std::move(*event));
        // The receive loop breaks only below capacity, so the size cannot step over this equality.
        if (batch.size() == kDrainerBatchCapacity) {
          flush_batch(batch, db_path, dropped, workers);
          batch.clear();
        }
      }
    }
    // On the way out this writes the remainder, which may be empty if the queue ended on a full
    // batch.
    flush_batch(batch, db_path, dropped, workers);
    batch.clear();
  }
  common::log(common::LogLevel::Info, kTarget, "metrics_drainer: channel closed, task exiting");
}

}  // namespace

// The clock is captured by reference and must outlive the thread; the counter and the pool are
// kept alive by their shared pointers.
DrainerTask::DrainerTask(async::Receiver<MetricEvent> events, std::filesystem::path db_path,
                         std::shared_ptr<const std::atomic<uint64_t>> dropped,
                         std::shared_ptr<async::BlockingPool> workers, const async::Clock& clock)
    : thread_([events = std::move(events), db_path = std::move(db_path), dropped = std::move(dropped),
               workers = std::move(workers), &clock, stop = stop_]() mutable {
        drainer_task(std::move(events), db_path, *dropped, *workers, clock, stop);
      }) {}

DrainerTask::~DrainerTask() {
  // Cancelling must come first: a live handle keeps the channel open, and join alone would then
  // wait without end.
  stop_.cancel();
  join();
}

void DrainerTask::join() {
  // The check lets the destructor run after an explicit join().
  if (thread_.joinable()) thread_.join();
}

SpawnedDrainer spawn_drainer(std::filesystem::path db_path, std::shared_ptr<async::BlockingPool> workers,
                             const async::Clock& clock, metrics::MetricsMode mode) {
  if (mode != metrics::MetricsMode::Full) {
    common::log(common::LogLevel::Info, kTarget, "metrics_drainer: observations disabled, task not spawned");
    return {};
  }
  if (!workers) workers = std::make_shared<async::BlockingPool>(1);
  auto [handle, events] = make_drainer_channel();
  // The task gets the counter and not a handle, since a sender of its own would keep the channel
  // from closing.
  auto task = std::make_unique<DrainerTask>(std::move(events), std::move(db_path), handle.dropped_counter(),
                                            std::move(workers), clock);
  return {std::move(handle), std::move(task)};
}

}  // namespace tessel::server
