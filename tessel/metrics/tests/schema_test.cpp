#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fixture.h"
#include "tessel/metrics/migrate.h"
#include "tessel/metrics/schema.h"

namespace tessel::metrics {
namespace {

using testing::TempDb;

int64_t column_count(TempDb& db, const std::string& table) {
  return db.scalar("SELECT COUNT(*) FROM pragma_table_info('" + table + "')");
}

TEST(MetricsSchema, OpenSetsTheConnectionPragmas) {
  TempDb db(false);
  EXPECT_EQ(db.text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(db.scalar("PRAGMA synchronous"), 1);  // NORMAL
  EXPECT_EQ(db.scalar("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(db.scalar("PRAGMA busy_timeout"), 5000);

  // SQLite creates a missing database file but not a missing folder, so this open has to fail.
  auto missing = schema::open(db.dir / "no-such-folder" / "runs.db");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Sqlite);
  EXPECT_EQ(missing.error().message(), "sqlite: unable to open database file");
}

TEST(MetricsSchema, NewFileRunsAllMigrationsOnceWithProvenance) {
  TempDb db(false);
  EXPECT_EQ(run_pending(db.conn).value(), 4u);
  EXPECT_EQ(db.scalar("PRAGMA user_version"), 4);
  EXPECT_EQ(column_count(db, "events"), 13);
  EXPECT_EQ(column_count(db, "observations"), 30);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM schema_meta"), 5);
  EXPECT_EQ(db.text("SELECT group_concat(key || '=' || value, ';') FROM schema_meta WHERE key != 'created_utc'"),
            "schema_version=1;created_by=tessel-metrics@0.3.0;hardware_tag=m5_max_128gb;default_namespace=mlx-community");
  EXPECT_TRUE(is_iso8601_with_offset(db.text("SELECT value FROM schema_meta WHERE key = 'created_utc'")));

  // A second call finds the stored version current: it applies nothing and adds no provenance
  // rows.
  EXPECT_EQ(run_pending(db.conn).value(), 0u);
  EXPECT_EQ(db.scalar("PRAGMA user_version"), 4);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM schema_meta"), 5);
}

// A file at an earlier version, made by taking a current one back: later columns and tables
// dropped and the version lowered; provenance marked so that a rewrite would show.
void take_back_to(TempDb& db, int version) {
  db.exec("UPDATE schema_meta SET value = 'marked'");
  // The steps run from the newest migration down, each undoing what one version added. Version 1
  // therefore drops the three columns first and then the whole table.
  if (version < 4) db.exec("ALTER TABLE events DROP COLUMN mlx_nax");
  if (version < 3) db.exec("ALTER TABLE events DROP COLUMN backend_version; ALTER TABLE events DROP COLUMN build_profile");
  if (version < 2) db.exec("DROP TABLE events");
  db.exec("PRAGMA user_version = " + std::to_string(version));
}

TEST(MetricsSchema, EachEarlierVersionGetsOnlyTheMissingMigrations) {
  for (int version = 1; version <= 3; ++version) {
    TempDb db;
    db.exec("INSERT INTO events (run_id, ts_utc, model_path, quant_mode, stage, op, value_unit, value) "
            "VALUES ('r', 't', 'm', '', 's', 'o', 'u', 1)");
    take_back_to(db, version);
    // The count is the distance to version 4: a file at 1 gets three migrations, a file at 3 gets
    // one.
    EXPECT_EQ(run_pending(db.conn).value(), static_cast<uint32_t>(4 - version)) << version;
    EXPECT_EQ(db.scalar("PRAGMA user_version"), 4);
    EXPECT_EQ(column_count(db, "events"), 13);
    // Provenance belongs to the first migration, which must not run again here, so each value
    // still reads 'marked'.
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM schema_meta WHERE value != 'marked'"), 0) << version;
    // Rows written before the new columns keep NULL in them.
    if (version >= 2) {
      // Holds for versions 2 and 3, where the inserted row survives. At version 1 the events table
      // was dropped and the row went with it.
      EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM events WHERE mlx_nax IS NULL"), 1);
    }
  }
}

TEST(MetricsSchema, StoredVersionOutsideTheListIsLeftAloneOrRefused) {
  TempDb future(false);
  future.exec("PRAGMA user_version = 7");
  EXPECT_EQ(run_pending(future.conn).value(), 0u);
  // A version above the newest known one counts as nothing to do: no table is created in the file.
  EXPECT_EQ(future.scalar("SELECT COUNT(*) FROM sqlite_master"), 0);

  TempDb negative(false);
  negative.exec("PRAGMA user_version = -1");
  auto refused = run_pending(negative.conn);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Sqlite);
}

TEST(MetricsSchema, FailedMigrationRollsBackAloneAndKeepsEarlierOnes) {
  TempDb db;
  // The columns of 003 exist already, so 003 fails after 002 (a no-op here) committed.
  db.exec("PRAGMA user_version = 1");
  auto failed = run_pending(db.conn);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "sqlite: duplicate column name: backend_version");
  // Each migration commits together with its own version number. Had they shared one transaction,
  // the failure of 003 would have taken the version back to 1 instead of leaving it at 2.
  EXPECT_EQ(db.scalar("PRAGMA user_version"), 2);
  EXPECT_FALSE(db.conn.in_transaction());
}

TEST(MetricsSchema, ConnectionsMigratingOneNewFileAtOnceApplyEachMigrationOnce) {
  for (int round = 0; round < 3; ++round) {
    testkit::TempDir dir("tessel-metrics-race");
    const auto path = dir / "runs.db";
    constexpr int kOpeners = 4;
    std::atomic<uint32_t> applied{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> openers;
    for (int i = 0; i < kOpeners; ++i)
      openers.emplace_back([&] {
        auto conn = schema::open(path);
        // An open that failed is turned into the same result type, so one branch below reports
        // both kinds of failure.
        auto ran = conn.ok() ? run_pending(*conn) : Result<uint32_t>(common::fail(conn.error()));
        if (ran.ok()) {
          applied += *ran;
        } else {
          ++failures;
          ADD_FAILURE() << ran.error().message();
        }
      });
    for (auto& opener : openers) opener.join();
    EXPECT_EQ(failures.load(), 0);
    // The total over all openers is 4, not 16, however the work was split: one may apply all four,
    // or one three and another the last.
    EXPECT_EQ(applied.load(), 4u);
    Connection conn = std::move(schema::open(path).value());
    EXPECT_EQ(run_pending(conn).value(), 0u);
  }
}

TEST(MetricsSchema, BestsKeepsTheBestValueNewestFirstPerCell) {
  TempDb db;
  // Gets id 1 in the empty table, which the inserts below use as their literal prompt_id; foreign
  // keys are enforced, so it must come first.
  db.exec("INSERT INTO prompts (sha256, name, body, first_seen_utc) VALUES ('h', 'p', '\"x\"', 't')");
  auto add = [&](std::string_view metric, std::string_view direction, double value, std::string_view ts) {
    auto stmt = std::move(db.conn
                              .prepare("INSERT INTO observations (backend, model_namespace, model, weight_quant, "
                                       "kv_quant, ctx_max, prompt_id, metric, value, unit, direction, run_id, ts_utc, "
                                       "hardware_tag, inserted_utc, inserted_by) VALUES ('tessel', 'ns', 'm', '4bit', "
                                       "'none', 8, 1, ?1, ?2, 'u', ?3, 'r', ?4, 'hw', 'i', 'b')")
                              .value());
    EXPECT_TRUE(stmt.bind(1, metric).ok() && stmt.bind(2, value).ok() && stmt.bind(3, direction).ok() &&
                stmt.bind(4, ts).ok());
    EXPECT_TRUE(stmt.run().ok());
    return db.conn.last_insert_rowid();
  };
  add("lat", "lower_better", 5, "2025-01-01T00:00:01Z");
  add("lat", "lower_better", 3, "2025-01-01T00:00:02Z");
  // Equal to the row before at 3, so the later timestamp decides. In the tps pair below the
  // timestamps are equal and the value decides.
  const int64_t newest_tie = add("lat", "lower_better", 3, "2025-01-01T00:00:03Z");
  add("tps", "higher_better", 10, "2025-01-01T00:00:01Z");
  const int64_t best_tps = add("tps", "higher_better", 12, "2025-01-01T00:00:01Z");
  const int64_t single = add("one", "lower_better", 1, "2025-01-01T00:00:01Z");
  add("mixed", "lower_better", 1, "2025-01-01T00:00:09Z");
  // When one metric holds both directions, the higher_better row is expected to win, although -100
  // is below 1 and its time is older.
  const int64_t mixed_higher = add("mixed", "higher_better", -100, "2025-01-01T00:00:01Z");

  EXPECT_EQ(db.scalar("SELECT id FROM bests WHERE metric = 'lat'"), newest_tie);
  EXPECT_EQ(db.scalar("SELECT id FROM bests WHERE metric = 'tps'"), best_tps);
  EXPECT_EQ(db.scalar("SELECT id FROM bests WHERE metric = 'one'"), single);
  EXPECT_EQ(db.scalar("SELECT rn FROM bests WHERE metric = 'one'"), 1);
  EXPECT_EQ(db.scalar("SELECT id FROM bests WHERE metric = 'mixed'"), mixed_higher);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM bests"), 4);
  // The 30 columns of observations plus rn, the row's rank.
  EXPECT_EQ(column_count(db, "bests"), 31);

  auto orphan = db.conn.exec(
      "INSERT INTO observations (backend, model_namespace, model, weight_quant, kv_quant, ctx_max, prompt_id, metric, "
      "value, unit, direction, run_id, ts_utc, hardware_tag, inserted_utc, inserted_by) VALUES ('b', 'n', 'm', 'w', "
      "'k', 1, 99, 'x', 1, 'u', 'lower_better', 'r', 't', 'h', 'i', 'b')");
  ASSERT_FALSE(orphan.ok());
  EXPECT_EQ(orphan.error().message, "FOREIGN KEY constraint failed");
}

TEST(MetricsClock, UtcTextOfWholeSeconds) {
  using namespace std::chrono;
  using Clock = system_clock;
  struct Case {
    Clock::time_point at;
    std::string_view text;
  } cases[] = {
      {Clock::time_point{}, "1970-01-01T00:00:00Z"},
      {Clock::time_point{seconds(951782400)}, "2000-02-29T00:00:00Z"},
      {Clock::time_point{seconds(951782400) + milliseconds(500)}, "2000-02-29T00:00:00Z"},
      {Clock::time_point{seconds(1741338303)}, "2025-03-07T09:05:03Z"},
      {Clock::time_point{seconds(4107542399)}, "2100-02-28T23:59:59Z"},
  };
  // Half a second is cut off, not rounded. The leap day of 2000 appears, while 2100 is not a leap
  // year, so its last February second is on the 28th.
  for (const auto& c : cases) EXPECT_EQ(iso8601_at(c.at).value(), c.text);

  // Times before the epoch are refused, not written as 1969. Only the message prefix is compared
  // below.
  auto before = iso8601_at(Clock::time_point{} - seconds(1));
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().kind(), ErrorKind::Schema);
  EXPECT_EQ(before.error().message().rfind("schema: system clock error: ", 0), 0u);
  EXPECT_EQ(now_iso8601().value().size(), 20u);
}

}  // namespace
}  // namespace tessel::metrics
