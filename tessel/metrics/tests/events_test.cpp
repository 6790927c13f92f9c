/*
 * Drives EventRecorder against a real SQLite file in a temp folder and reads the rows back through
 * a second connection. EventsDb supplies the path, recorders for a given mode and run id, and the
 * stored rows as joined text. The tests cover the off mode, the row contents, a write that throws,
 * threads on one recorder, and the state held for the whole process. That state outlives a test:
 * ProcessRecorderFollowsTheModeAndTheHome needs the mode to read as Full and no shared recorder to
 * have been offered before it runs.
 */
#include "tessel/metrics/events.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <thread>

#include "common/log.h"
#include "fixture.h"
#include "tessel/core/paths.h"
#include "tessel/metrics/identity.h"
#include "tessel/metrics/set_once.h"

namespace tessel::metrics {

// Gives the tests a way to run a throwing callback through locked_write. It sits in
// tessel::metrics, not in the unnamed namespace, because a struct declared there would be a
// different type from the one a header can name.
struct EventRecorderTestAccess {
  static Result<void> write_that_throws(EventRecorder& recorder) {
    return recorder.locked_write([](Connection&) -> Result<void> { throw std::runtime_error("boom"); });
  }
};

namespace {

namespace fs = std::filesystem;

struct EventsDb {
  // Declared before path, whose initializer uses it; members are initialized in the order of their
  // declaration.
  testkit::TempDir dir{"tessel-events"};
  fs::path path = dir / "metrics" / "runs.db";

  std::shared_ptr<EventRecorder> open(MetricsMode mode, std::string_view run_id = "run-1") {
    auto opened = EventRecorder::open_at(run_id, mode, path);
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    return std::move(opened).value();
  }
  // The rows written, one text per row with its columns joined by '|'.
  std::vector<std::string> rows() {
    // A connection of its own sees what the recorder has committed, and still works after the
    // recorder refuses to write.
    Connection conn = std::move(schema::open(path).value());
    auto stmt = std::move(conn.prepare("SELECT run_id, ts_utc, model_path, quant_mode, stage, op, value_unit, value, "
                                       "notes, backend_version, build_profile, mlx_nax FROM events ORDER BY id")
                              .value());
    std::vector<std::string> out;
    while (stmt.step().value()) {
      std::string row;
      // A null column is written as NULL, which tells it from an empty text that leaves nothing
      // between two bars. The bound 12 is the number of columns selected above and must change
      // with them.
      for (int col = 0; col < 12; ++col) row += (col ? "|" : "") + (stmt.is_null(col) ? "NULL" : stmt.text(col));
      out.push_back(row);
    }
    return out;
  }
};

// The notes come before the value here, while the query puts the value first, so this event reads
// back with ms|12.5| followed by an empty notes column.
const EventRecord kEvent{"mlx-community/Qwen3-8B", "turbo4", "request", "ttft_ms", "ms", "", 12.5};

// Builds the 12 columns of a row: run id, timestamp, the seven event columns passed as one text,
// and the three identity columns. An event carries no identity, so the expected values come from
// RunIdentity::get().
std::string expected_row(std::string_view run_id, std::string_view ts, std::string_view fields) {
  const RunIdentity& identity = RunIdentity::get();
  return std::string(run_id) + "|" + std::string(ts) + "|" + std::string(fields) + "|" + identity.backend_version + "|" +
         identity.build_profile + "|" + identity.mlx_nax;
}

TEST(EventRecorder, OffOpensNothingAndWritesNothing) {
  EventsDb db;
  common::LogCapture capture;
  auto recorder = db.open(MetricsMode::Off);
  EXPECT_FALSE(recorder->has_database());
  // Recording succeeds in the off mode, so a caller need not ask for the mode first.
  EXPECT_TRUE(recorder->record(kEvent).ok());
  EXPECT_TRUE(recorder->record_ssd_hydrate({}).ok());
  // Even the folder is absent, which shows that opening stopped before it touched the disk.
  EXPECT_FALSE(fs::exists(db.path.parent_path()));
  auto logged = capture.find("events: --metrics off, no DB opened");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(*logged[0].field("run_id"), "run-1");
  EXPECT_EQ(logged[0].target, "tessel_metrics::events");
}

TEST(EventRecorder, OpeningCreatesTheFolderAndMigratesAndEventsEqualsFull) {
  EventsDb db;
  auto events = db.open(MetricsMode::Events, "run-e");
  auto full = db.open(MetricsMode::Full, "run-f");
  ASSERT_TRUE(events->has_database());
  EXPECT_TRUE(fs::is_regular_file(db.path));
  {
    Connection conn = std::move(schema::open(db.path).value());
    // Zero migrations left to run means that opening the recorder has already applied them.
    EXPECT_EQ(run_pending(conn).value(), 0u);
  }
  ASSERT_TRUE(events->record(kEvent).ok());
  ASSERT_TRUE(full->record(kEvent).ok());

  auto rows = db.rows();
  ASSERT_EQ(rows.size(), 2u);
  // The time comes from the clock, so the pattern checks its form, such as 2025-03-07T09:05:03Z,
  // and captures it for the expected row.
  const std::regex row_form("run-[ef]\\|(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ)\\|.*");
  // The matches hold iterators into the strings of rows, which must stay unchanged until the
  // captures have been read.
  std::smatch ts_e, ts_f;
  ASSERT_TRUE(std::regex_match(rows[0], ts_e, row_form)) << rows[0];
  ASSERT_TRUE(std::regex_match(rows[1], ts_f, row_form)) << rows[1];
  const std::string fields = "mlx-community/Qwen3-8B|turbo4|request|ttft_ms|ms|12.5|";  // empty notes, not NULL
  EXPECT_EQ(rows[0], expected_row("run-e", ts_e[1].str(), fields));
  EXPECT_EQ(rows[1], expected_row("run-f", ts_f[1].str(), fields));

  // A plain file stands where the folder would go, so creating the folder fails. The check covers
  // the start of the message and leaves out the text after the path, which is the reason for the
  // failure.
  auto blocked = EventRecorder::open_at("r", MetricsMode::Full, db.dir.write("file", "") / "runs.db");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message().rfind("schema: events: create dir " + (db.dir / "file").string() + ": ", 0), 0u)
      << blocked.error().message();
}

TEST(EventRecorder, SsdHydrationNotes) {
  EventsDb db;
  auto recorder = db.open(MetricsMode::Full, "r");
  ASSERT_TRUE(recorder->record_ssd_hydrate({"ns", 0, 0, 0, 0, 0, 0, 0, 0}).ok());
  // The third number, 150, is the duration and becomes the row's value. The byte count, the five
  // step times from 10 to 50 and the block count 2 go into the notes as JSON, and the namespace
  // fills the model path column.
  ASSERT_TRUE(recorder->record_ssd_hydrate({"ns", 4096, 150, 10, 20, 30, 40, 50, 2}).ok());
  auto rows = db.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0].find("|ns||ssd_tier|ssd_hydrate|us|0.0|{\"bytes\":0,\"dur_lookup_us\":0,\"dur_read_us\":0,"
                         "\"dur_dequant_us\":0,\"dur_finalize_us\":0,\"dur_touch_us\":0,\"block_count\":0}|"),
            std::string::npos)
      << rows[0];
  EXPECT_NE(rows[1].find("|us|150.0|{\"bytes\":4096,\"dur_lookup_us\":10,\"dur_read_us\":20,\"dur_dequant_us\":30,"
                         "\"dur_finalize_us\":40,\"dur_touch_us\":50,\"block_count\":2}|"),
            std::string::npos)
      << rows[1];
}

TEST(EventRecorder, AWriteThatThrowsPoisonsTheRecorder) {
  EventsDb db;
  auto recorder = db.open(MetricsMode::Full);
  // The exception does not escape: it comes back as an error that carries its text.
  auto thrown = EventRecorderTestAccess::write_that_throws(*recorder);
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().message(), "schema: events: write aborted: boom");
  // Two tries show that a refusal does not clear the poisoned state.
  for (int i = 0; i < 2; ++i) {
    auto refused = recorder->record(kEvent);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "schema: events: connection mutex poisoned");
  }
  EXPECT_TRUE(db.rows().empty());
  EXPECT_TRUE(db.open(MetricsMode::Full)->record(kEvent).ok());  // a new recorder writes again
}

TEST(EventRecorder, ThreadsShareOneRecorder) {
  EventsDb db;
  auto recorder = db.open(MetricsMode::Full);
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  // Workers count failures in an atomic, and the check waits until the threads have ended.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const std::string op = "op" + std::to_string(t);
      for (int i = 0; i < kEach; ++i)
        if (!recorder->record({"m", "", "s", op, "ms", "", static_cast<double>(i)}).ok()) ++failures;
    });
  // The threads hold references to recorder and failures, so they must end before the count is
  // read and before those locals go away.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(db.rows().size(), static_cast<size_t>(kThreads * kEach));
}

TEST(EventRecorder, ProcessRecorderFollowsTheModeAndTheHome) {
  // The mode is never set in this suite, which reads as Full.
  ASSERT_EQ(metrics_mode(), MetricsMode::Full);
  testkit::TempDir home("tessel-home");
  testkit::ScopedEnv env("TESSEL_HOME", home.path().c_str());
  auto recorder = EventRecorder::open("run-p");
  ASSERT_TRUE(recorder.ok()) << recorder.error().message();
  // The file is looked for when the home in effect is this temp folder; the other checks hold for
  // a different home too.
  if (paths::home() == home.path()) {
    EXPECT_TRUE(fs::is_regular_file(home / "metrics" / "runs.db"));
  }
  ASSERT_TRUE((*recorder)->record(kEvent).ok());

  // The off mode opens no database, so an empty path is enough for a second candidate.
  auto other = EventRecorder::open_at("run-q", MetricsMode::Off, {}).value();
  EXPECT_EQ(EventRecorder::shared(), nullptr);
  // The first offer is kept and the second refused, so shared() goes on returning the first
  // recorder.
  EXPECT_TRUE(EventRecorder::offer_shared(*recorder));
  EXPECT_FALSE(EventRecorder::offer_shared(other));
  EXPECT_EQ(EventRecorder::shared(), *recorder);
}

TEST(MetricsMode, WordsAndSetOnceCell) {
  for (MetricsMode mode : {MetricsMode::Off, MetricsMode::Events, MetricsMode::Full})
    EXPECT_EQ(parse_metrics_mode(metrics_mode_word(mode)), mode);
  EXPECT_FALSE(parse_metrics_mode("Full").has_value());

  // A local cell leaves the process-wide mode unset, as the test above requires. The second set
  // returns false and Events stays.
  SetOnce<MetricsMode> cell;
  EXPECT_FALSE(cell.get().has_value());
  EXPECT_TRUE(cell.set(MetricsMode::Events));
  EXPECT_FALSE(cell.set(MetricsMode::Off));
  EXPECT_EQ(cell.get(), MetricsMode::Events);
}

}  // namespace
}  // namespace tessel::metrics
