#pragma once
// The event recorder: the one writer of the events table. A process opens one with its run
// id and shares it with the components that time their work; each event is one row stamped
// with the run id, the time and the identity of the running build.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tessel/metrics/mode.h"
#include "tessel/metrics/schema.h"

namespace tessel::metrics {

// One event; the texts are borrowed for the call and written exactly as given.
struct EventRecord {
  std::string_view model_path;
  std::string_view quant_mode;
  std::string_view stage;
  std::string_view op;
  std::string_view value_unit;
  std::string_view notes;  // free text, often a compact JSON object; may be empty
  double value = 0;
};

// One hydration of cached KV blocks from the SSD tier; durations in microseconds.
struct SsdHydrateRecord {
  std::string model_path;  // the namespace of the SSD cache
  uint64_t bytes = 0;
  uint64_t total_us = 0;
  uint64_t dur_lookup_us = 0;
  uint64_t dur_read_us = 0;
  uint64_t dur_dequant_us = 0;
  uint64_t dur_finalize_us = 0;
  uint64_t dur_touch_us = 0;
  uint64_t block_count = 0;
};

class EventRecorder {
 public:
  // In mode Off: a recorder without a database (nothing is created, nothing ever written).
  // Otherwise opens and migrates runs.db in the metrics folder, creating the folder.
  static Result<std::shared_ptr<EventRecorder>> open(std::string_view run_id);
  // The same with the mode and database path given.
  static Result<std::shared_ptr<EventRecorder>> open_at(std::string_view run_id, MetricsMode mode,
                                                        const std::filesystem::path& db_path);

  // Any thread may record; writes of one recorder are serialised. Without a database this
  // returns at once. Each event is its own committed row; a failed one is not retried.
  Result<void> record(const EventRecord& event);
  Result<void> record_ssd_hydrate(const SsdHydrateRecord& hydrate);

  bool has_database() const { return conn_.has_value(); }
  const std::string& run_id() const { return run_id_; }

  // The process-wide recorder that components without a handle of their own (the SSD tier)
  // reach; the first recorder offered wins. Empty until one is offered.
  static bool offer_shared(std::shared_ptr<EventRecorder> recorder);
  static std::shared_ptr<EventRecorder> shared();

  EventRecorder(std::string run_id, std::optional<Connection> conn) : run_id_(std::move(run_id)), conn_(std::move(conn)) {}

 private:
  friend struct EventRecorderTestAccess;

  // Runs the write under the lock. A write that ends by an exception poisons the recorder:
  // that write and every later one fail.
  Result<void> locked_write(const std::function<Result<void>(Connection&)>& write);

  std::string run_id_;
  std::optional<Connection> conn_;  // guarded by mutex_
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
};

}  // namespace tessel::metrics
