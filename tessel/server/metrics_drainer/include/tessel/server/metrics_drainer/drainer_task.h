#pragma once
// The drainer task: it collects the emitted events in batches of at most 32, or of whatever
// arrived within a 100 ms window, and writes each batch on a blocking worker as run records of
// the metrics database, one record per event. The request paths never wait on it: they only
// ever try to send (metrics_drainer.h). It ends once every handle is gone, after writing what
// it holds.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <thread>

#include "tessel/metrics/identity.h"
#include "tessel/metrics/ingest.h"
#include "tessel/metrics/mode.h"
#include "tessel/server/async/blocking_pool.h"
#include "tessel/server/async/cancel.h"
#include "tessel/server/metrics_drainer/metrics_drainer.h"

namespace tessel::server {

inline constexpr size_t kDrainerBatchCapacity = 32;
inline constexpr auto kDrainerBatchWindow = std::chrono::milliseconds(100);

// The task's thread. Dropping it stops the task: what is queued is still written.
class DrainerTask {
 public:
  DrainerTask(async::Receiver<MetricEvent> events, std::filesystem::path db_path,
              std::shared_ptr<const std::atomic<uint64_t>> dropped, std::shared_ptr<async::BlockingPool> workers,
              const async::Clock& clock);
  ~DrainerTask();
  DrainerTask(const DrainerTask&) = delete;
  DrainerTask& operator=(const DrainerTask&) = delete;

  // Waits for the task to end by itself (every handle gone).
  void join();

 private:
  common::CancelFlag stop_;
  std::thread thread_;
};

struct SpawnedDrainer {
  DrainerHandle handle;               // without a sender when no task was started
  std::unique_ptr<DrainerTask> task;  // absent then
};

// Starts the task when the metrics mode is full (the default); otherwise logs that observations
// are off and returns a handle whose emits do nothing. `workers` runs the database writes.
SpawnedDrainer spawn_drainer(std::filesystem::path db_path, std::shared_ptr<async::BlockingPool> workers,
                             const async::Clock& clock = async::system_clock(),
                             metrics::MetricsMode mode = metrics::metrics_mode());

// The run record of one event, before validation: identity from the build, cell from the
// model id, one metric entry per quantity the event carries. Fails only on a cache type that
// has no canonical form.
metrics::Result<metrics::RunRecord> run_record_for(const MetricEvent& event, const metrics::RunIdentity& identity);

// Blocking: opens (creating the folder) and migrates the database once for the batch, then
// stores one run per event; an event that cannot be made a valid record, or cannot be stored,
// is logged and skipped. Returns the observation rows written.
metrics::Result<uint64_t> write_batch_to_db(const std::filesystem::path& db_path, std::span<const MetricEvent> events);

}  // namespace tessel::server
