/*
 * Writes benchmark events as rows of the events table, one insert per event, through a recorder
 * that owns its own database connection. Opening creates the folder, connects and runs the
 * migrations before a recorder exists. Each record call then stamps the event with the current
 * time and the run identity and inserts it under the recorder's mutex. With metrics off the
 * recorder has no connection and its writes succeed without doing anything. One recorder can also
 * be offered as the shared one for the process.
 */
#include "tessel/metrics/events.h"

#include <exception>
#include <system_error>

#include "common/float_format.h"
#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/core/paths.h"
#include "tessel/metrics/identity.h"
#include "tessel/metrics/migrate.h"
#include "tessel/metrics/set_once.h"

namespace tessel::metrics {
namespace {

namespace fs = std::filesystem;
constexpr const char* kLogTarget = "tessel_metrics::events";

// A static inside a function is built on first use, and that construction is thread-safe, so no
// start-up order between source files matters.
SetOnce<std::shared_ptr<EventRecorder>>& shared_cell() {
  static SetOnce<std::shared_ptr<EventRecorder>> cell;
  return cell;
}

// Lets record skip building the log fields, which copy strings and format a number, when they
// would not be printed.
bool debug_enabled() { return common::min_log_level() <= common::LogLevel::Debug; }

// The bind numbers follow the column list in the statement, so a new column needs a name, a
// placeholder and a bind at the same position. The first failing step returns its error.
Result<void> insert_event(Connection& conn, std::string_view run_id, std::string_view ts_utc, const EventRecord& event,
                          const RunIdentity& identity) {
  auto stmt = TRY(conn.prepare(
      "INSERT INTO events (run_id, ts_utc, model_path, quant_mode, stage, op, value_unit, value, notes, "
      "backend_version, build_profile, mlx_nax) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"));
  TRY_VOID(stmt.bind(1, run_id));
  TRY_VOID(stmt.bind(2, ts_utc));
  TRY_VOID(stmt.bind(3, event.model_path));
  TRY_VOID(stmt.bind(4, event.quant_mode));
  TRY_VOID(stmt.bind(5, event.stage));
  TRY_VOID(stmt.bind(6, event.op));
  TRY_VOID(stmt.bind(7, event.value_unit));
  TRY_VOID(stmt.bind(8, event.value));
  TRY_VOID(stmt.bind(9, event.notes));
  TRY_VOID(stmt.bind(10, identity.backend_version));
  TRY_VOID(stmt.bind(11, identity.build_profile));
  TRY_VOID(stmt.bind(12, identity.mlx_nax));
  TRY_VOID(stmt.run());
  return {};
}

}  // namespace

Result<std::shared_ptr<EventRecorder>> EventRecorder::open(std::string_view run_id) {
  const MetricsMode mode = metrics_mode();
  // Passes an empty path, so the metrics folder is not looked up when nothing will be opened.
  if (mode == MetricsMode::Off) return open_at(run_id, mode, {});
  return open_at(run_id, mode, paths::metrics_dir() / "runs.db");
}

Result<std::shared_ptr<EventRecorder>> EventRecorder::open_at(std::string_view run_id, MetricsMode mode,
                                                              const fs::path& db_path) {
  if (mode == MetricsMode::Off) {
    COMMON_LOG(common::LogLevel::Debug, kLogTarget, "events: --metrics off, no DB opened", {{"run_id", std::string(run_id)}});
    return std::make_shared<EventRecorder>(std::string(run_id), std::nullopt);
  }
  const fs::path folder = db_path.parent_path();
  // A bare file name has an empty parent, for which there is nothing to create.
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return common::fail(Error::schema("events: create dir " + folder.string() + ": " + ec.message()));
  }
  // The folder must exist by now, because schema::open creates none. Migrations follow before the
  // connection is handed over, and a failure in either step returns an error instead of a
  // recorder.
  Connection conn = TRY(schema::open(db_path));
  (void)TRY(run_pending(conn));
  return std::make_shared<EventRecorder>(std::string(run_id), std::move(conn));
}

// Runs one write with the connection held exclusively; the handle has no mutex of its own. The
// caller must have checked that conn_ is set.
Result<void> EventRecorder::locked_write(const std::function<Result<void>(Connection&)>& write) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return common::fail(Error::schema("events: connection mutex poisoned"));
  try {
    // An error returned by the write is passed on and leaves the recorder usable; only an
    // exception poisons it, after which later writes fail at the check above.
    return write(*conn_);
  } catch (const std::exception& e) {
    poisoned_ = true;
    return common::fail(Error::schema(std::string("events: write aborted: ") + e.what()));
  } catch (...) {
    poisoned_ = true;
    return common::fail(Error::schema("events: write aborted"));
  }
}

Result<void> EventRecorder::record(const EventRecord& event) {
  if (!conn_) return {};
  const RunIdentity& identity = RunIdentity::get();
  // The time and the identity are fetched before the lock is taken, so other writers wait only for
  // the insert.
  const std::string now = TRY(now_iso8601());
  TRY_VOID(locked_write([&](Connection& conn) { return insert_event(conn, run_id_, now, event, identity); }));
  if (debug_enabled())
    common::log(common::LogLevel::Debug, kLogTarget, "events::record",
                {{"run_id", run_id_},
                 {"op", std::string(event.op)},
                 {"value", common::format_f64(event.value)},
                 {"value_unit", std::string(event.value_unit)}});
  return {};
}

Result<void> EventRecorder::record_ssd_hydrate(const SsdHydrateRecord& hydrate) {
  // The values are numbers written by std::to_string, so the JSON needs no escaping.
  const std::string notes = "{\"bytes\":" + std::to_string(hydrate.bytes) +
                            ",\"dur_lookup_us\":" + std::to_string(hydrate.dur_lookup_us) +
                            ",\"dur_read_us\":" + std::to_string(hydrate.dur_read_us) +
                            ",\"dur_dequant_us\":" + std::to_string(hydrate.dur_dequant_us) +
                            ",\"dur_finalize_us\":" + std::to_string(hydrate.dur_finalize_us) +
                            ",\"dur_touch_us\":" + std::to_string(hydrate.dur_touch_us) +
                            ",\"block_count\":" + std::to_string(hydrate.block_count) + "}";
  // The total goes into the value column in microseconds, while its parts are kept in the notes.
  // The quant mode is left empty.
  return record(EventRecord{hydrate.model_path, "", "ssd_tier", "ssd_hydrate", "us", notes,
                            static_cast<double>(hydrate.total_us)});
}

// False means that an earlier recorder stays in place and this one is dropped from here.
bool EventRecorder::offer_shared(std::shared_ptr<EventRecorder> recorder) { return shared_cell().set(std::move(recorder)); }

// Null until a recorder has been offered, so callers have to check.
std::shared_ptr<EventRecorder> EventRecorder::shared() { return shared_cell().get().value_or(nullptr); }

}  // namespace tessel::metrics
