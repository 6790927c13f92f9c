/*
 * Checks the latency figures computed from token instants and the rows that timings leave in the
 * events database. The first tests build instants from chosen gaps and compare percentiles, mean
 * and spike count. The others write through an EventRecorder on a temporary database and read the
 * table back, or break the table and count the warnings.
 */
#include "tessel/server/engine/timing.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/log.h"
#include "tessel/core/warning_window.h"
#include "testkit/temp_dir.h"
#include "tessel/metrics/schema.h"

namespace tessel::server::engine {
namespace {

using Clock = std::chrono::steady_clock;

// Instants whose consecutive gaps are the given milliseconds.
std::vector<Clock::time_point> instants(std::vector<double> gaps_ms) {
  // Starts with one instant, so n gaps give n + 1 points and an empty list gives a single point
  // with no gap to measure.
  std::vector<Clock::time_point> out{Clock::time_point{}};
  // Gaps are kept in whole microseconds, so 0.5 ms becomes 500 and anything finer is cut off.
  for (double g : gaps_ms) out.push_back(out.back() + std::chrono::microseconds(static_cast<int64_t>(g * 1000)));
  return out;
}

TEST(ComputeItlStats, NearestRankPercentilesMeanAndSpikes) {
  EXPECT_FALSE(compute_itl_stats(instants({})).has_value());

  const auto one = compute_itl_stats(instants({12})).value();
  EXPECT_DOUBLE_EQ(one.p50, 12);
  EXPECT_DOUBLE_EQ(one.p99, 12);
  EXPECT_DOUBLE_EQ(one.mean, 12);
  EXPECT_EQ(one.spikes, 0u);

  // Sorted, the gaps are 10, 10, 10, 40. For p95 the index is ceil(0.95 * 4 - 1) = 3, the 40, and
  // the mean is 70 / 4 = 17.5.
  const auto spike = compute_itl_stats(instants({10, 40, 10, 10})).value();
  EXPECT_DOUBLE_EQ(spike.p50, 10);  // index ceil(0.5 * 4 - 1) = 1
  EXPECT_DOUBLE_EQ(spike.p95, 40);
  EXPECT_DOUBLE_EQ(spike.p99, 40);
  EXPECT_DOUBLE_EQ(spike.mean, 17.5);
  EXPECT_EQ(spike.spikes, 1u);

  // The gaps run from 20 down to 1, so the expected values come out only if they are sorted before
  // an index is picked.
  std::vector<double> twenty;
  for (int i = 20; i >= 1; --i) twenty.push_back(i);
  const auto t = compute_itl_stats(instants(twenty)).value();
  EXPECT_DOUBLE_EQ(t.p95, 19);  // index 18
  EXPECT_DOUBLE_EQ(t.p99, 20);  // index 19
  EXPECT_DOUBLE_EQ(t.p50, 10);  // index 9
}

TEST(ComputeItlStats, AGapBackwardsCountsAsZero) {
  auto points = instants({5, 5});
  // The points were 0, 5 and 10 ms; the last becomes -1, so the gaps are 5 and -6, and the second
  // counts as 0. Sorted as 0, 5, the p50 index is 0 and the p95 index is ceil(0.9) = 1.
  points[2] = points[0] - std::chrono::milliseconds(1);
  const auto stats = compute_itl_stats(points).value();
  EXPECT_DOUBLE_EQ(stats.p50, 0);
  EXPECT_DOUBLE_EQ(stats.p95, 5);
}

// Members are built in this order, each from the one before, and destroyed in reverse, so the
// recorder goes before its folder does.
struct EventsDb {
  testkit::TempDir dir{"tessel-engine-events"};
  std::filesystem::path path = dir / "runs.db";
  std::shared_ptr<metrics::EventRecorder> recorder =
      metrics::EventRecorder::open_at("run", metrics::MetricsMode::Full, path).value();

  // "model|quant|stage|op|unit|value" per row.
  std::vector<std::string> rows() {
    // Opens a connection of its own, so it sees only what the recorder has really written to the
    // file.
    auto conn = std::move(metrics::schema::open(path).value());
    auto stmt = std::move(
        conn.prepare("SELECT model_path, quant_mode, stage, op, value_unit, value FROM events ORDER BY id").value());
    std::vector<std::string> out;
    while (stmt.step().value()) {
      std::string row;
      for (int col = 0; col < 6; ++col) row += (col ? "|" : "") + stmt.text(col);
      out.push_back(row);
    }
    return out;
  }
};

// The flag picks the cold or warm name of the first-token row, and the prefill row repeats the
// same value. The tpot rows repeat the itl numbers, so one percentile call leaves six rows.
TEST(RecordTimings, TtftRowsAndLatencyRowsInOrder) {
  EventsDb db;
  record_ttft_and_prefill(*db.recorder, "m", true, 120);
  record_ttft_and_prefill(*db.recorder, "m", false, 7);
  record_itl_percentiles(*db.recorder, "m", "k8v4", 1.5, 2.5, 3.5);
  EXPECT_EQ(db.rows(), (std::vector<std::string>{
                           "m|n/a|request|ttft_cold_ms|ms|120.0",
                           "m|n/a|request|prefill_duration_ms|ms|120.0",
                           "m|n/a|request|ttft_warm_ms|ms|7.0",
                           "m|n/a|request|prefill_duration_ms|ms|7.0",
                           "m|k8v4|request|itl_p50_ms|ms|1.5",
                           "m|k8v4|request|itl_p95_ms|ms|2.5",
                           "m|k8v4|request|itl_p99_ms|ms|3.5",
                           "m|k8v4|request|tpot_p50_ms|ms|1.5",
                           "m|k8v4|request|tpot_p95_ms|ms|2.5",
                           "m|k8v4|request|tpot_p99_ms|ms|3.5",
                       }));
}

// One cause warns once per window, however many writes and requests it fails: a full disk
// must not fill the log with a line per write.
TEST(RecordTimings, FailedWritesWarnOncePerCauseAndTheRestStillRun) {
  // The window belongs to the whole process: it is cleared here so that an earlier warning cannot
  // silence this one, and again at the end so that this one cannot silence a later test.
  warning_window::process_window().clear();
  EventsDb db;
  auto conn = std::move(metrics::schema::open(db.path).value());
  // Dropping the table over a second connection makes the recorder's later inserts fail while its
  // database file stays in place.
  ASSERT_TRUE(conn.exec("DROP TABLE events").ok());
  common::LogCapture logs;
  record_itl_percentiles(*db.recorder, "m", "k8v4", 1, 2, 3);
  record_itl_percentiles(*db.recorder, "m", "k8v4", 1, 2, 3);
  const auto failed = logs.find("events-table write failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, common::LogLevel::Warn);
  // The single warning names the first write that failed; the later ones share its cause and are
  // held back.
  EXPECT_EQ(*failed[0].field("op"), "itl_p50_ms");
  warning_window::process_window().clear();
}

}  // namespace
}  // namespace tessel::server::engine
