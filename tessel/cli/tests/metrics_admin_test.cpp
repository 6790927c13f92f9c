// The front of `tessel metrics` and its administration actions: which database a run uses,
// init, backup with pruning, restore, query, open, identity and validate.

#include <ctime>
#include <fstream>

#include "metrics_cli.h"

namespace tessel::metrics_cli_testing {
namespace {

using Clock = fs::file_time_type::clock;

// Formats a time in UTC: 0 gives 19700101-000000. Those 15 characters and the ending zero fit in
// text. The format has to match the stamp in the snapshot names, or the restore test below could
// not occupy them.
std::string stamp_at(std::time_t when) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &utc);
  return text;
}

class MetricsAdmin : public MetricsCli {};

// The runs go from the strongest source to the weakest, and the first two also check that the path
// next in line was not created.
TEST_F(MetricsAdmin, TheDatabaseIsDbThenTheVariableThenTheHome) {
  const fs::path from_flag = dir / "flag" / "runs.db";
  const fs::path from_env = dir / "env" / "runs.db";
  const std::string env = "TESSEL_METRICS_DB=" + shell_word(from_env.string());

  auto r = tessel({"--db", from_flag.string(), "init"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "applied 4 migration(s)\nDB initialized at " + from_flag.string() + "\n");
  EXPECT_TRUE(fs::exists(from_flag));
  EXPECT_FALSE(fs::exists(from_env)) << "--db wins over the variable";

  r = tessel({"init"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(from_env));
  EXPECT_FALSE(fs::exists(home / "metrics" / "runs.db"));

  r = tessel({"init"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(home / "metrics" / "runs.db"));
}

TEST_F(MetricsAdmin, EveryActionCreatesTheMissingFolderOfTheDatabase) {
  const fs::path nested = dir / "a" / "b" / "runs.db";
  const auto r = tessel({"--db", nested.string(), "identity"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_directory(nested.parent_path()));
  EXPECT_FALSE(fs::exists(nested)) << "identity does not open the database";
}

TEST_F(MetricsAdmin, InitRefusesAnExistingFileAndLeavesIt) {
  init();
  add(Row{});
  const std::string before = testkit::read_file(db);
  const auto again = metrics({"init"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Error: metrics DB already exists at " + db.string() +
                           "; use 'doctor' to migrate schema or delete the file first\n");
  EXPECT_EQ(testkit::read_file(db), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM observations"), 1);
}

TEST_F(MetricsAdmin, QueryOnAMissingPathLeavesAnEmptyDatabaseAndFailsAtPrepare) {
  // SQLite creates a missing file on open and finds out only at prepare that the table does not
  // exist, so the failed query still leaves a file behind. The init below then refuses because of
  // that file, empty as it is.
  const auto r = metrics({"query", "SELECT * FROM observations"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: prepare SQL\n\nCaused by:\n")) << r.err;
  EXPECT_NE(r.err.find("no such table: observations"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(db));
  EXPECT_EQ(metrics({"init"}).status, 1) << "the empty file now counts as a database";
}

// Backups named runs-*.db in a folder, with modification times the test sets.
void place_backups(const fs::path& folder,
                   const std::vector<std::pair<std::string, int>>& names_and_hours_ago) {
  fs::create_directories(folder);
  for (const auto& [name, hours] : names_and_hours_ago) {
    // The stream is a temporary that closes at the end of this statement, so its write comes
    // before the time set on the next line and cannot replace it.
    std::ofstream(folder / name) << name;
    fs::last_write_time(folder / name, Clock::now() - std::chrono::hours(hours));
  }
}

TEST_F(MetricsAdmin, BackupKeepsTheNewestAndPrunesTheRestOldestLast) {
  init();
  add(Row{});
  const fs::path backups = home / "metrics" / "backups";
  struct Case {
    std::string keep;
    std::vector<std::string> pruned;  // in the order announced
  };
  // The new backup counts towards --keep: with 2 it stays together with runs-t3.db, one hour old,
  // and t2 and t1 go, the newer first. With 0 the three old ones go, but the new one is still
  // spared.
  const Case cases[] = {
      {"2", {"runs-t2.db", "runs-t1.db"}},
      {"0", {"runs-t3.db", "runs-t2.db", "runs-t1.db"}},
  };
  for (const Case& c : cases) {
    // Without this, the backup written in the first case would be one more runs-*.db for the
    // second to prune, and the line count would be off.
    fs::remove_all(backups);
    place_backups(backups,
                  {{"runs-t1.db", 3}, {"runs-t3.db", 1}, {"runs-t2.db", 2}, {"pre-restore-x.db", 9}});
    // This file has the right prefix but another ending, and pre-restore-x.db has the right ending
    // but another prefix. Both must survive, so pruning has to match both ends of the name.
    std::ofstream(backups / "runs-notes.txt") << "not a backup";
    const auto r = metrics({"backup", "--keep", c.keep});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 1 + c.pruned.size()) << r.out;
    ASSERT_TRUE(lines[0].starts_with("wrote backup to " + (backups / "runs-").string())) << lines[0];
    const fs::path written = lines[0].substr(std::string("wrote backup to ").size());
    for (size_t i = 0; i < c.pruned.size(); ++i) {
      EXPECT_EQ(lines[1 + i], "pruned old backup " + (backups / c.pruned[i]).string());
      EXPECT_FALSE(fs::exists(backups / c.pruned[i]));
    }
    EXPECT_TRUE(fs::exists(written)) << "the new backup always stays";
    EXPECT_TRUE(fs::exists(backups / "pre-restore-x.db"));
    EXPECT_TRUE(fs::exists(backups / "runs-notes.txt"));
    EXPECT_EQ(c.keep == "2", fs::exists(backups / "runs-t3.db"));
    // The copy is a whole database.
    auto copy = common::sqlite::Connection::open(written.native(), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(copy.ok());
    auto rows = copy->prepare("SELECT COUNT(*) FROM observations");
    ASSERT_TRUE(rows.ok() && rows->step().value());
    EXPECT_EQ(rows->int64(0), 1);
  }
}

TEST_F(MetricsAdmin, BackupOutWithoutAFolderPrunesTheWorkingFolder) {
  init();
  place_backups(work, {{"runs-old.db", 5}});
  // A bare file name has no parent folder, so pruning falls to the working folder, shown as ./ in
  // the output. At --keep 0 runs-old.db goes, while the runs-new.db just written stays although it
  // fits the same pattern.
  const auto r = metrics({"backup", "--out", "runs-new.db", "--keep", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "wrote backup to runs-new.db\npruned old backup ./runs-old.db\n");
  EXPECT_TRUE(fs::exists(work / "runs-new.db"));
  EXPECT_FALSE(fs::exists(work / "runs-old.db"));
}

TEST_F(MetricsAdmin, BackupToAPathWithAQuoteNamesExactlyThatFile) {
  init();
  // The apostrophe would end a quoted SQL string early if it were put in unescaped. The folder
  // does not exist yet either, so the backup has to create it.
  const fs::path out = dir / "it's here" / "copy.db";
  const auto r = metrics({"backup", "--out", out.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(out));
}

TEST_F(MetricsAdmin, RestoreTakesTheCountedSnapshotNameWhenTheStampIsTaken) {
  init();
  const fs::path source = dir / "source.db";
  fs::copy_file(db, source);
  const fs::path backups = home / "metrics" / "backups";
  fs::create_directories(backups);
  // Every stamp this run can meet is taken already.
  const std::time_t now = std::time(nullptr);
  // Occupies 32 names, from one second ago to 30 seconds ahead, since the command reads the clock
  // later than the test does. The command has to take its stamp within that span for the check
  // below to hold.
  for (int s = -1; s <= 30; ++s) std::ofstream(backups / ("pre-restore-" + stamp_at(now + s) + ".db")) << "";

  const auto r = metrics({"restore", "--from", source.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  const std::string prefix = "snapshotted current DB to " + (backups / "pre-restore-").string();
  ASSERT_TRUE(lines[0].starts_with(prefix)) << lines[0];
  const std::string snapshot = lines[0].substr(std::string("snapshotted current DB to ").size());
  // The counter goes between the stamp and the ending, as in pre-restore-19700101-000000-1.db, and
  // the first one tried is 1.
  EXPECT_TRUE(snapshot.ends_with("-1.db")) << snapshot;
  EXPECT_EQ(lines[1], "restored from " + source.string() + "; previous DB snapshotted to " + snapshot);
}

TEST_F(MetricsAdmin, RestoreWithoutACurrentDatabaseStillNamesTheSnapshot) {
  const fs::path source = dir / "source.db";
  {
    auto r = tessel({"--db", source.string(), "init"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const auto r = metrics({"restore", "--from", source.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0], "no current DB at " + db.string() + " \u2014 nothing to snapshot");
  EXPECT_TRUE(lines[1].starts_with("restored from " + source.string() + "; previous DB snapshotted to " +
                                   (home / "metrics" / "backups" / "pre-restore-").string()))
      << lines[1];
  EXPECT_EQ(testkit::read_file(db), testkit::read_file(source));
  EXPECT_FALSE(fs::exists(dir / "data" / "runs.tmp"));

  EXPECT_EQ(metrics({"restore", "--from", (dir / "nothing.db").string()}).err,
            "Error: restore source not found: " + (dir / "nothing.db").string() + "\n");
}

// SQLite replays a -wal file that it finds beside a database by name, so one left from the old
// database could write old pages into the restored file. The test builds that state, restores over
// it, then checks both the new database and the snapshot.
TEST_F(MetricsAdmin, RestoreNeverLetsAnOldWriteAheadLogReachTheRestoredFile) {
  // The backup to restore: one row.
  const fs::path source = dir / "source.db";
  ASSERT_EQ(tessel({"--db", source.string(), "init"}).status, 0);
  ASSERT_EQ(tessel({"--db", source.string(), "record", "--inline", run_record().dump()}).status, 0);
  init();
  Row current;
  current.run_id = "current";
  add(current);

  // The current database as a crashed writer leaves it: rows still only in its log.
  const fs::path crashed = dir / "crashed";
  fs::create_directories(crashed);
  {
    auto conn = open();
    // Turns off automatic checkpoints, so the update below stays in the -wal file and does not
    // reach the main file.
    ASSERT_TRUE(conn.exec("PRAGMA wal_autocheckpoint = 0").ok());
    ASSERT_TRUE(conn.exec("UPDATE observations SET run_id = 'only-in-log'").ok());
    // Copied while the connection is open, because closing the last connection moves the log into
    // the main file and deletes it.
    for (const char* suffix : {"", "-wal"})
      fs::copy_file(db.string() + suffix, crashed / ("runs.db" + std::string(suffix)));
  }
  // Closing the connection above ends the crashed state in the live files, so they are cleared and
  // the saved pair is put back. The -shm file is not among them: it is an index that SQLite
  // rebuilds from the log.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
  for (const char* suffix : {"", "-wal"})
    fs::copy_file(crashed / ("runs.db" + std::string(suffix)), db.string() + suffix);

  const auto r = metrics({"restore", "--from", source.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(db.string() + "-wal"));
  EXPECT_EQ(column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(column("SELECT metric || '=' || value FROM observations ORDER BY id"),
            std::vector<std::string>{"decode_tps_warm=41.5"});

  // The snapshot holds what the log held.
  const std::string line = lines_of(r.out).front();
  const fs::path snapshot = line.substr(std::string("snapshotted current DB to ").size());
  auto previous = common::sqlite::Connection::open(snapshot.native(), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(previous.ok());
  auto run = previous->prepare("SELECT run_id FROM observations");
  ASSERT_TRUE(run.ok() && run->step().value());
  // The update was never in the main file, so a snapshot made by copying that file alone would not
  // show this value.
  EXPECT_EQ(run->text(0), "only-in-log");
}

TEST_F(MetricsAdmin, RestoreRefusesWhileAnotherConnectionHoldsTheDatabase) {
  init();
  add(Row{});
  const fs::path source = dir / "source.db";
  ASSERT_EQ(tessel({"--db", source.string(), "init"}).status, 0);

  // Opening is not enough, as SQLite puts off reading the file until it is first used; the step
  // below makes the connection take hold of it.
  auto holder = open();
  auto read = holder.prepare("SELECT COUNT(*) FROM observations");
  ASSERT_TRUE(read.ok() && read->step().value());
  // Dropping the statement ends the read, so the connection is now idle but still open. That alone
  // must make the restore refuse.
  read = common::sqlite::Statement();

  const auto r = metrics({"restore", "--from", source.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is still open in another process"), std::string::npos) << r.err;
  EXPECT_EQ(count("SELECT COUNT(*) FROM observations"), 1) << "the current database stays";
}

TEST_F(MetricsAdmin, QueryRunsOneReadOnlySelect) {
  init();
  add(Row{});
  struct Case {
    std::string sql;
    int status;
    std::string out;
    std::string err_start;
  };
  const std::string refused = "Error: only SELECT statements are allowed (got '";
  const std::string tail = "'); use 'tessel metrics open' for interactive access\n";
  // The errors come from different stages. The first word is checked before anything runs, without
  // regard to case or leading spaces; it ends at a space, so SELECT; is refused. A second
  // statement fails at prepare with no output. An unbound ?1 fails at execute and load_extension
  // at the first row, both after the header line is printed. Of the values, 2.0 prints as 2, NULL
  // as nothing, and the 32 hex digits as a 16 byte blob.
  const Case cases[] = {
      {"  select 1 AS one, 'a' AS t", 0, "one\tt\n1\ta\n", ""},
      {"SELECT 2.0, 0.5, NULL, x'00112233445566778899AABBCCDDEEFF', -7", 0,
       "2.0\t0.5\tNULL\tx'00112233445566778899AABBCCDDEEFF'\t-7\n2\t0.5\t\t<blob:16>\t-7\n", ""},
      {"SELECT 1 AS n -- one statement\n/* and a comment */", 0, "n\n1\n", ""},
      {"with x as (select 1) select * from x", 1, "", refused + "WITH" + tail},
      {"EXPLAIN SELECT 1", 1, "", refused + "EXPLAIN" + tail},
      {"SELECT;", 1, "", refused + "SELECT;" + tail},
      {"", 1, "", refused + tail},
      {"SELECT 1; DELETE FROM observations", 1, "", "Error: prepare SQL\n"},
      {"SELECT ?1", 1, "?1\n", "Error: execute query\n"},
      {"SELECT load_extension('/nonexistent/ext')", 1, "load_extension('/nonexistent/ext')\n",
       "Error: fetch row\n"},
  };
  for (const Case& c : cases) {
    const auto r = metrics({"query", c.sql});
    EXPECT_EQ(r.status, c.status) << c.sql << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.sql;
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << c.sql << "\n" << r.err;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM observations"), 1) << "nothing after the first statement ran";
}

TEST_F(MetricsAdmin, OpenStartsSqlite3FromPathAndEndsWithItsStatus) {
  const fs::path bin = dir / "bin";
  const fs::path seen = dir / "seen.txt";
  fs::create_directories(bin);
  // This script takes the place of sqlite3: it writes its arguments to seen.txt and exits with 3,
  // so both can be checked. The absolute /bin/sh and the shell's own echo let it work under the
  // narrow PATH below.
  std::ofstream(bin / "sqlite3") << "#!/bin/sh\necho \"$@\" > " << shell_word(seen.string()) << "\nexit 3\n";
  fs::permissions(bin / "sqlite3", fs::perms::owner_all);

  // The search must get past a missing folder and the empty entry between the two colons before it
  // reaches bin.
  const auto r = metrics({"open", "--readonly"}, "PATH=" + shell_word("/nonexistent::" + bin.string()));
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testkit::read_file(seen), "-readonly " + db.string() + "\n");

  const auto missing = metrics({"open"}, "PATH=/nonexistent");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: 'sqlite3' not found on PATH; install it with 'apt-get install sqlite3'\n");
}

TEST_F(MetricsAdmin, IdentityAndValidate) {
  const auto plain = metrics({"identity"});
  ASSERT_EQ(plain.status, 0);
  const auto lines = lines_of(plain.out);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "backend         tessel");
  EXPECT_EQ(lines[1], "backend_version 0.3.0");
  EXPECT_EQ(lines[3], "hardware_tag    m5_max_128gb");
  // ordered_json keeps the keys as they were written; the plain json type would sort them and hide
  // a wrong order.
  const auto json = nlohmann::ordered_json::parse(metrics({"identity", "--json"}).out);
  std::vector<std::string> keys;
  for (const auto& [key, _] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"backend", "backend_version", "build_profile", "hardware_tag",
                                            "mlx_nax"}));

  const fs::path file = dir / "record.json";
  std::ofstream(file) << run_record({{"decode_tps_warm", 1}, {"peak_rss_mb", 2}}).dump();
  auto r = metrics({"validate", "--file", file.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ok: backend=tessel version=0.3.0 profile=- model=mlx-community/Qwen3-8B-4bit metrics=2\n");
  EXPECT_FALSE(fs::exists(db)) << "validate opens no database";

  auto bad = run_record();
  bad["backend"] = "foo";
  r = tessel({"--db", db.string(), "validate", "--stdin"}, "", bad.dump());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: ") && r.err.find("foo") != std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Caused by"), std::string::npos) << "the validator's message is the whole error";

  // Empty input fails earlier, as a JSON parse error with a cause under it, while the refused
  // backend above has none.
  r = tessel({"--db", db.string(), "validate", "--stdin"}, "", "");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: parse RunRecord JSON\n\nCaused by:\n")) << r.err;
  EXPECT_EQ(metrics({"validate"}).err, "Error: one of --file or --stdin is required\n");
}

}  // namespace
}  // namespace tessel::metrics_cli_testing
