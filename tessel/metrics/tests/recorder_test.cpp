/*
 * Records runs into temporary SQLite databases and reads the rows back with plain SQL. The path
 * under test is record_run: the record is validated, a transaction opens, the prompt is found or
 * registered, and one observation is inserted for each metric that has a value. Failure tests
 * compare row counts before and after and look for a transaction left open. StatementLog shows
 * which statements SQLite ran, and the last tests cover the id formats and several connections
 * writing at once.
 */
#include "tessel/metrics/recorder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <thread>

#include "fixture.h"
#include "tessel/metrics/prompts.h"
#include "testkit/result_checks.h"

namespace tessel::metrics {
namespace {

using testing::TempDb;
using testing::valid_record;

// The statements a connection runs, as SQLite traces them.
struct StatementLog {
  std::vector<std::string> statements;
  explicit StatementLog(Connection& conn) {
    // SQLite keeps this pointer as the callback's context, so the log has to stay at the same
    // address while the connection runs statements. A connection holds one trace callback, so a
    // second log would replace the first.
    sqlite3_trace_v2(
        conn.handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* self, void*, void* sql) {
          // The text is copied because SQLite owns the string it passes.
          static_cast<StatementLog*>(self)->statements.emplace_back(static_cast<const char*>(sql));
          return 0;
        },
        this);
  }
  // Matches the start of a statement, case included: rfind with position 0 tries index 0 alone.
  bool ran(std::string_view prefix) const {
    for (const auto& s : statements)
      if (s.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

RunRecord record_with_metrics(std::vector<MetricEntry> metrics) {
  RunRecord r = valid_record();
  r.metrics = std::move(metrics);
  return r;
}

TEST(RunRecorder, WritesOneRowPerValuedMetricWithTheRunsValues) {
  TempDb db;
  Recorder recorder = Recorder::for_cli(db.conn);
  // Each entry is name, value and standard deviation. The middle one has no value, so three
  // entries must give two rows and one skipped name.
  RunRecord r = record_with_metrics({{"decode_tps_warm", 41.5, 0.25}, {"ttft_cold_ms", {}, {}}, {"ttft_warm_ms", 12, {}}});
  r.git_sha = "abc123";
  r.temperature = 0.7;
  r.seed = 42;
  auto outcome = recorder.record_run(r);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();

  ASSERT_EQ(outcome->observation_ids.size(), 2u);
  EXPECT_LT(outcome->observation_ids[0], outcome->observation_ids[1]);
  EXPECT_EQ(outcome->skipped_metrics, std::vector<std::string>{"ttft_cold_ms"});
  EXPECT_TRUE(std::regex_match(outcome->run_id, std::regex("[0-9]{14}-[0-9a-f]{6}"))) << outcome->run_id;
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM prompts"), 1);
  EXPECT_EQ(outcome->prompt_id, db.scalar("SELECT id FROM prompts"));

  // The numbers passed to row below are positions in this SELECT list, counted from 0, so a column
  // added in the middle shifts the later ones.
  auto row = std::move(db.conn
                           .prepare("SELECT metric, value, unit, direction, run_id, decode_stddev, git_sha, temperature, "
                                    "seed, max_tokens, inserted_by, ts_utc, inserted_utc, prompt_id FROM observations "
                                    "ORDER BY id")
                           .value());
  ASSERT_TRUE(row.step().value());
  EXPECT_EQ(row.text(0), "decode_tps_warm");
  EXPECT_EQ(row.real(1), 41.5);
  EXPECT_EQ(row.text(2), "tps");
  EXPECT_EQ(row.text(3), "higher_better");
  EXPECT_EQ(row.text(4), outcome->run_id);
  EXPECT_EQ(row.optional_real(5), 0.25);
  EXPECT_EQ(row.text(6), "abc123");
  EXPECT_EQ(row.optional_real(7), 0.7);
  EXPECT_EQ(row.optional_int64(8), 42);
  EXPECT_TRUE(row.is_null(9));
  EXPECT_EQ(row.text(10), "tessel-cli@0.3.0");
  EXPECT_EQ(row.text(11), "2025-03-07T09:05:03Z");
  // The run id starts with the insertion time, not the run's own ts_utc. Dropping the non-digits
  // from a time such as 2025-03-07T09:05:03Z leaves the 14 characters 20250307090503.
  EXPECT_EQ(outcome->run_id.substr(0, 14), std::regex_replace(row.text(12), std::regex("[^0-9]"), ""));
  EXPECT_EQ(row.int64(13), outcome->prompt_id);
  ASSERT_TRUE(row.step().value());
  EXPECT_EQ(row.text(0), "ttft_warm_ms");
  EXPECT_EQ(row.text(3), "lower_better");
  EXPECT_TRUE(row.is_null(5));
  EXPECT_FALSE(row.step().value());
}

TEST(RunRecorder, SameRecordTwiceGivesTwoRunsSharingOnePrompt) {
  TempDb db;
  Recorder recorder = Recorder::for_server(db.conn);
  RunRecord r = valid_record();
  r.backend = "Llama.CPP";
  auto first = recorder.record_run(r).value();
  // The body is unchanged, so this call has to find the first call's prompt row, while its
  // observation is a new row under a new run id.
  auto second = recorder.record_run(r).value();
  EXPECT_NE(first.run_id, second.run_id);
  EXPECT_EQ(first.prompt_id, second.prompt_id);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM observations"), 2);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM prompts"), 1);
  EXPECT_EQ(db.text("SELECT DISTINCT backend FROM observations"), "llama_cpp");
  EXPECT_EQ(db.text("SELECT DISTINCT inserted_by FROM observations"), "tessel-server@0.3.0");

  // A registered body can then be named by its hash; the lookup does not fold case.
  const std::string hash = db.text("SELECT sha256 FROM prompts");
  r.prompt = PromptBySha256{hash};
  EXPECT_EQ(recorder.record_run(r).value().prompt_id, first.prompt_id);
}

TEST(RunRecorder, StoresTheFormsThatValidationAccepted) {
  TempDb db;
  Recorder recorder = Recorder::for_cli(db.conn);
  struct Spelling {
    const char* backend;
    const char* weight_quant;
    const char* kv_quant;
    const char* ts_utc;
  } spellings[] = {
      {"tessel", "4bit", "none", "2025-03-07T09:05:03Z"},
      {"TESSEL", "4BIT", " BF16 ", "2025-03-07T11:05:04+02:00"},
      {"Tessel", "4bit", "f16", "2025-03-07T04:05:05-05:00"},
  };
  // The spellings name one cell at instants one second apart: 11:05:04 at +02:00 is 09:05:04 UTC,
  // and 04:05:05 at -05:00 is 09:05:05 UTC. BF16 with its spaces and f16 both become none.
  for (const Spelling& s : spellings) {
    RunRecord r = valid_record();
    r.backend = s.backend, r.weight_quant = s.weight_quant, r.kv_quant = s.kv_quant, r.ts_utc = s.ts_utc;
    auto recorded = recorder.record_run(r);
    ASSERT_TRUE(recorded.ok()) << s.backend << ": " << recorded.error().message();
  }
  // One cell, its times in UTC and in the order they happened.
  EXPECT_EQ(db.scalar("SELECT COUNT(DISTINCT backend || weight_quant || kv_quant) FROM observations"), 1);
  EXPECT_EQ(db.text("SELECT backend || ' ' || weight_quant || ' ' || kv_quant FROM observations LIMIT 1"), "tessel 4bit none");
  // Sorting as text gives time order because each stored time is UTC in one fixed format. Kept as
  // written, the 04:05:05-05:00 entry would sort first although it happened last.
  EXPECT_EQ(db.text("SELECT group_concat(ts_utc, ' ') FROM (SELECT ts_utc FROM observations ORDER BY ts_utc)"),
            "2025-03-07T09:05:03Z 2025-03-07T09:05:04Z 2025-03-07T09:05:05Z");
}

// A NaN does not fail the run but gets no row; SQLite would turn a bound NaN into NULL. The
// skipped names keep entry order even with a recorded metric between them.
TEST(RunRecorder, NanValuesAreSkippedLikeAbsentOnes) {
  TempDb db;
  RunRecord r = record_with_metrics({{"decode_tps_warm", std::nan(""), {}}, {"ttft_warm_ms", 12, {}}, {"ttft_cold_ms", {}, {}}});
  auto outcome = Recorder::for_cli(db.conn).record_run(r);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  EXPECT_EQ(outcome->observation_ids.size(), 1u);
  EXPECT_EQ(outcome->skipped_metrics, (std::vector<std::string>{"decode_tps_warm", "ttft_cold_ms"}));
  EXPECT_EQ(db.text("SELECT group_concat(metric) FROM observations"), "ttft_warm_ms");
}

TEST(RunRecorder, FailuresLeaveTheDatabaseAsItWas) {
  TempDb db;
  Recorder recorder = Recorder::for_cli(db.conn);
  ASSERT_TRUE(recorder.record_run(valid_record()).ok());
  const std::string hash = db.text("SELECT sha256 FROM prompts");
  auto counts = [&] {
    return std::make_pair(db.scalar("SELECT COUNT(*) FROM observations"), db.scalar("SELECT COUNT(*) FROM prompts"));
  };
  const auto before = counts();

  // One hash is unknown; the other is the registered one in upper case, which must miss as well
  // because the lookup compares exactly.
  for (const std::string& sha : {std::string(64, 'e'), [&] {
                                   std::string upper = hash;
                                   for (char& c : upper) c = static_cast<char>(std::toupper(c));
                                   return upper;
                                 }()}) {
    RunRecord r = valid_record();
    r.prompt = PromptBySha256{sha};
    auto failed = recorder.record_run(r);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(),
              "ingest: missing or invalid prompt — sha256 " + sha + " not registered; pass full body in 'prompt'");
    EXPECT_EQ(counts(), before);
    // The same connection is used again next, and SQLite refuses a BEGIN inside an open
    // transaction, so a failed run must close its own.
    EXPECT_FALSE(db.conn.in_transaction());
  }

  // A new prompt registered with the run goes when a later observation insert fails.
  db.exec("CREATE TRIGGER refuse_c BEFORE INSERT ON observations WHEN NEW.metric = 'ttft_warm_ms' "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The first metric is inserted before the trigger refuses the second. RAISE(ABORT) undoes just
  // the failing statement, so a rollback of the whole transaction has to remove the first
  // observation and the fresh prompt.
  RunRecord r = record_with_metrics({{"decode_tps_warm", 1, {}}, {"ttft_warm_ms", 2, {}}});
  r.prompt = PromptByBody{"fresh", "a new body", {}, {}};
  auto refused = recorder.record_run(r);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "sqlite: refused");
  EXPECT_EQ(counts(), before);
  EXPECT_FALSE(db.conn.in_transaction());
}

TEST(RunRecorder, InvalidRecordIsRefusedBeforeAnyTransaction) {
  TempDb db;
  Recorder recorder = Recorder::for_cli(db.conn);
  // Attached after the database is set up, so an empty list means that record_run sent nothing,
  // not even a BEGIN.
  StatementLog log(db.conn);
  RunRecord r = valid_record();
  r.ctx_max = 0;
  auto refused = recorder.record_run(r);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidIngestField);
  EXPECT_TRUE(log.statements.empty());

  // With allow_legacy the backend-version rule of tessel's own runs is skipped.
  r = valid_record();
  r.backend_version.reset();
  ASSERT_ERROR_AND_MOVE(failure1, recorder.record_run(r));
  EXPECT_EQ(failure1.kind(), ErrorKind::MissingBackendVersion);
  auto legacy = Recorder(db.conn, "migrate@0.3.0", true).record_run(r);
  ASSERT_TRUE(legacy.ok()) << legacy.error().message();
  // BEGIN IMMEDIATE takes the write lock at the start. A transaction that read first and wrote
  // later could fail with a busy error if another connection had written in between.
  EXPECT_TRUE(log.ran("BEGIN IMMEDIATE"));
  EXPECT_TRUE(log.ran("COMMIT"));
}

TEST(RunRecorder, RunIdsAreFourteenDigitsAndSixFreshHexDigits) {
  const std::string id = make_run_id("2025-03-07T09:05:03Z");
  EXPECT_EQ(id.size(), 21u);
  EXPECT_EQ(id.substr(0, 15), "20250307090503-");
  EXPECT_NE(make_run_id("2025-03-07T09:05:03Z"), id);  // 1 in 16.7 million to fail
  const std::string uuid = uuid_v4_hex();
  // Of the 32 digits, the 13th is the version, 4, and the 17th holds the variant bits, so it is 8,
  // 9, a or b.
  EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << uuid;
}

TEST(RunRecorder, ConnectionsRecordingAtOnceAllSucceed) {
  TempDb db;
  constexpr int kWriters = 4, kRuns = 15;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      Connection conn = std::move(schema::open(db.path).value());
      Recorder recorder = Recorder::for_cli(conn);
      for (int i = 0; i < kRuns; ++i) {
        RunRecord r = valid_record();
        // The number differs for each run, from 0 to 59, so every run also inserts a prompt and
        // both tables must end with 60 rows. Writers that meet wait for each other under the busy
        // timeout of their own connections.
        r.prompt = PromptByBody{"p", "body " + std::to_string(w * kRuns + i), {}, {}};
        auto recorded = recorder.record_run(r);
        if (!recorded.ok()) ADD_FAILURE() << recorded.error().message();
      }
    });
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM observations"), kWriters * kRuns);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM prompts"), kWriters * kRuns);
}

}  // namespace
}  // namespace tessel::metrics
