// The namespace block index: schema checks at open, rows, LRU eviction within a namespace and
// across the pool, and two connections at once.

#include "tessel/kv-ssd/ssd_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "common/sqlite.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tessel::kv_ssd::block_path;
using tessel::kv_ssd::SsdKvIndex;
using tessel::kv_ssd::SsdKvIndexError;

// Goes round the index class, so a test can build a database before SsdKvIndex first sees it, or
// read and alter columns directly. Used as a temporary, the connection closes at the end of the
// statement.
common::sqlite::Connection raw(const fs::path& db) {
  return std::move(common::sqlite::Connection::open(db.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)).value();
}

int64_t scalar(const fs::path& db, const std::string& query) {
  // Declared before the statement so that it is destroyed after it; a prepared statement must not
  // outlive its connection.
  auto conn = raw(db);
  auto s = std::move(conn.prepare(query)).value();
  EXPECT_TRUE(s.step().value());
  return s.int64(0);
}

// Matches on the hash alone, so the rows of every layout key under that hash get the same time. An
// UPDATE that matches no row still succeeds, so a mistyped hash goes unnoticed here.
void set_last_used(const fs::path& db, const std::string& hash, int64_t t) {
  EXPECT_TRUE(raw(db).exec("UPDATE kv_blocks SET last_used = " + std::to_string(t) + " WHERE hash = '" + hash + "'").ok());
}

std::string hash_of(int i) {
  // Sixteen hex digits and the terminating zero; 10 becomes "000000000000000a".
  char text[17];
  std::snprintf(text, sizeof text, "%016x", i);
  return text;
}

// Records a block of `bytes` in the namespace folder with its file on disk.
void add_block(SsdKvIndex& index, int i, uint64_t bytes, int64_t last_used, uint64_t layout_key = 7) {
  const fs::path file = block_path(index.folder(), hash_of(i));
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // its row is recorded.
  std::ofstream(file) << std::string(bytes, 'b');
  // A failed ASSERT returns from this helper only; the calling test carries on.
  ASSERT_TRUE(index.record(hash_of(i), layout_key, file.string(), "m", "k8v4", bytes).ok());
  // Must follow record, which stamps a time of its own; the fixed value makes the eviction order
  // predictable.
  set_last_used(index.folder() / "index.db", hash_of(i), last_used);
}

TEST(SsdKvIndex, ANewFileGetsTheSchemaAndOneVersionRow) {
  testkit::TempDir dir;
  const fs::path db = dir / "index.db";
  ASSERT_TRUE(SsdKvIndex::open_at(db).ok());
  // Opening an existing index must leave its single version row as it is, not insert a second one.
  ASSERT_TRUE(SsdKvIndex::open_at(db).ok());
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM schema_version"), 1);
  EXPECT_EQ(scalar(db, "SELECT version FROM schema_version"), 2);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM kv_blocks"), 0);
  EXPECT_EQ(std::move(SsdKvIndex::open_at(db)).value().total_bytes().value(), 0u);
}

TEST(SsdKvIndex, SchemaChecksAtOpen) {
  struct Case {
    const char* name;
    const char* setup;  // statements run on a new database, or "" for a zero-length file
    std::string error;  // "" when the index opens (created afresh)
  };
  // The reported version depends on what the file holds: blocks without a version table count as
  // 1, a version table without rows as 0, and with rows 2 and 3 the 3 is reported, although the
  // expected 2 is also present.
  const Case cases[] = {
      {"blocks without a version table", "CREATE TABLE kv_blocks(x)", "kv-index schema mismatch: DB version 1, expected 2"},
      {"empty version table", "CREATE TABLE schema_version(version INTEGER PRIMARY KEY NOT NULL)",
       "kv-index schema mismatch: DB version 0, expected 2"},
      {"a later version",
       "CREATE TABLE schema_version(version INTEGER PRIMARY KEY NOT NULL); INSERT INTO schema_version VALUES (2), (3)",
       "kv-index schema mismatch: DB version 3, expected 2"},
      {"a database without tables", "PRAGMA user_version = 1", ""},
      {"a zero-length file", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const fs::path db = dir / "index.db";
    // The raw connection is gone before open_at runs, so the index meets a finished file and no
    // competing lock.
    if (*c.setup) ASSERT_TRUE(raw(db).exec(c.setup).ok());
    else std::ofstream(db).flush();
    auto opened = SsdKvIndex::open_at(db);
    if (c.error.empty()) {
      ASSERT_TRUE(opened.ok()) << opened.error().text();
      EXPECT_EQ(scalar(db, "SELECT version FROM schema_version"), 2);
    } else {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().kind, SsdKvIndexError::Kind::SchemaMismatch);
      EXPECT_EQ(opened.error().text(), c.error);
    }
  }
  testkit::TempDir dir;
  // These bytes lack the SQLite file header, so the failure comes from SQLite itself and has a
  // different kind from a schema mismatch.
  std::ofstream(dir / "index.db") << std::string(4096, 'x');
  auto not_sqlite = SsdKvIndex::open_at(dir / "index.db");
  ASSERT_FALSE(not_sqlite.ok());
  EXPECT_EQ(not_sqlite.error().kind, SsdKvIndexError::Kind::Sqlite);
  // rfind with position 0 is a starts-with test; the text after the prefix is left open.
  EXPECT_EQ(not_sqlite.error().text().rfind("kv-index sqlite: ", 0), 0u);
}

TEST(SsdKvIndex, RowsByHashAndLayout) {
  testkit::TempDir dir;
  SsdKvIndex index = std::move(SsdKvIndex::open_at(dir / "index.db")).value();
  ASSERT_TRUE(index.record("00000000000000aa", 1, "/p/one", "m", "k8v4", 100).ok());
  // The same hash and layout replace the first row, while the next call's different layout adds a
  // second one. The total further down is therefore 250 + 5 = 255, without the replaced 100.
  ASSERT_TRUE(index.record("00000000000000aa", 1, "/p/two", "m", "k8v4", 250).ok());
  ASSERT_TRUE(index.record("00000000000000aa", 0xFFFFFFFFFFFFFFFFull, "/p/other", "m", "iso3", 5).ok());
  const auto row = index.get("00000000000000aa", 1).value();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->path, "/p/two");
  EXPECT_EQ(row->byte_size, 250);
  EXPECT_GT(row->last_used, 1'600'000'000);
  // SQLite integers are signed 64-bit, so the largest unsigned key reads back as -1, yet a lookup
  // with the unsigned value still finds the row.
  EXPECT_EQ(index.get("00000000000000aa", 0xFFFFFFFFFFFFFFFFull).value()->layout_key, -1);
  EXPECT_EQ(index.total_bytes().value(), 255u);
  // Ages both layouts at once, so the next checks can show that touch renews only the layout it
  // was given.
  set_last_used(dir / "index.db", "00000000000000aa", 5);
  ASSERT_TRUE(index.touch("00000000000000aa", 1).ok());
  EXPECT_GT(index.get("00000000000000aa", 1).value()->last_used, 5);
  EXPECT_EQ(index.get("00000000000000aa", 0xFFFFFFFFFFFFFFFFull).value()->last_used, 5);
  ASSERT_TRUE(index.touch("00000000000000bb", 1).ok());  // no row: not an error
  ASSERT_TRUE(index.remove("00000000000000aa", 1).ok());
  EXPECT_FALSE(index.get("00000000000000aa", 1).value());
  EXPECT_TRUE(index.get("00000000000000aa", 0xFFFFFFFFFFFFFFFFull).value());
}

TEST(SsdKvIndex, PruneMissingDropsRowsWhoseFileIsGone) {
  testkit::TempDir dir;
  SsdKvIndex index = std::move(SsdKvIndex::open_at(dir / "index.db")).value();
  add_block(index, 1, 10, 1);
  add_block(index, 2, 10, 2);
  // Only the file goes; the row stays behind for prune_missing to find.
  fs::remove(block_path(dir.path(), hash_of(1)));
  EXPECT_EQ(index.prune_missing().value(), 1u);
  EXPECT_FALSE(index.get(hash_of(1), 7).value());
  EXPECT_TRUE(index.get(hash_of(2), 7).value());
  EXPECT_EQ(index.prune_missing().value(), 0u);
}

TEST(SsdKvIndex, LruEvictionWithinTheBudget) {
  struct Case {
    uint64_t budget;
    std::vector<int> evicted;
  };
  // The three blocks total 1200. A budget of 1000 is met after one eviction (800). For 300 the
  // total falls through 800 and 400 to 0, so even the newest block goes. A total equal to the
  // budget evicts nothing.
  for (const Case& c : {Case{1000, {1}}, Case{300, {1, 2, 3}}, Case{1200, {}}}) {
    SCOPED_TRACE(c.budget);
    testkit::TempDir dir;
    SsdKvIndex index = std::move(SsdKvIndex::open_at(dir / "index.db")).value();
    // Inserted out of age order, so evicting by insertion would take block 2 first and fail the
    // comparison, which also checks the order of the paths.
    add_block(index, 2, 400, 20);
    add_block(index, 1, 400, 10);
    add_block(index, 3, 400, 30);
    const auto paths = index.evict_lru_until(c.budget).value();
    std::vector<fs::path> expected;
    for (int i : c.evicted) expected.push_back(block_path(dir.path(), hash_of(i)));
    EXPECT_EQ(paths, expected);
    EXPECT_EQ(index.total_bytes().value(), 1200 - 400 * c.evicted.size());
  }
}

TEST(SsdKvIndex, EvictionNeverNamesAFileOutsideItsOwnBlock) {
  testkit::TempDir dir;
  const fs::path ns = dir / "ns";
  fs::create_directories(ns);
  SsdKvIndex index = std::move(SsdKvIndex::open_at(ns / "index.db")).value();
  const fs::path precious = dir / "precious.txt";
  std::ofstream(precious) << "keep";
  // Two kinds of foreign row: here a well-formed hash whose path points elsewhere, next a hash
  // that itself climbs out of the folder.
  ASSERT_TRUE(index.record(hash_of(1), 7, precious.string(), "m", "k8v4", 400).ok());
  ASSERT_TRUE(index.record("../../precious", 7, precious.string(), "m", "k8v4", 400).ok());
  add_block(index, 2, 400, 99);
  set_last_used(ns / "index.db", hash_of(1), 1);
  set_last_used(ns / "index.db", "../../precious", 2);
  EXPECT_TRUE(index.evict_lru_until(400).value().empty());  // both foreign rows go, no file is named
  EXPECT_EQ(index.total_bytes().value(), 400u);
  EXPECT_TRUE(fs::exists(precious));

  // The same rule for pool eviction: the total is 800 again, and the oldest row is dropped and
  // counted while the file it points to stays.
  ASSERT_TRUE(index.record(hash_of(3), 7, precious.string(), "m", "k8v4", 400).ok());
  set_last_used(ns / "index.db", hash_of(3), 1);
  const auto outcome = SsdKvIndex::evict_pool_lru_until(dir.path(), 400).value();
  EXPECT_EQ(outcome.blocks_evicted, 1u);
  EXPECT_TRUE(fs::exists(precious));
  EXPECT_FALSE(index.get(hash_of(3), 7).value());
}

TEST(SsdKvIndex, PoolEvictionAcrossNamespaces) {
  testkit::TempDir root;
  fs::create_directories(root / "a");
  fs::create_directories(root / "b");
  fs::create_directories(root / "no-index");
  SsdKvIndex a = std::move(SsdKvIndex::open_at(root / "a" / "index.db")).value();
  SsdKvIndex b = std::move(SsdKvIndex::open_at(root / "b" / "index.db")).value();
  add_block(b, 1, 400, 50);
  add_block(a, 2, 400, 50);
  add_block(a, 3, 400, 60);
  add_block(b, 4, 400, 10);
  fs::remove(block_path(root / "b", hash_of(4)));  // already gone: still evicted and counted

  // The four blocks total exactly 1600, which fits.
  EXPECT_EQ(SsdKvIndex::evict_pool_lru_until(root.path(), 1600).value().blocks_evicted, 0u);
  EXPECT_EQ(SsdKvIndex::evict_pool_lru_until(root / "missing", 0).value().blocks_evicted, 0u);

  // Going from 1600 to 800 takes two blocks: b's block 4 with time 10, then one of the two tied at
  // 50. The freed bytes include the 400 of the file that was already gone.
  const auto outcome = SsdKvIndex::evict_pool_lru_until(root.path(), 800).value();
  EXPECT_EQ(outcome.blocks_evicted, 2u);
  EXPECT_EQ(outcome.bytes_freed, 800u);
  EXPECT_EQ(outcome.namespaces_touched, 2u);
  EXPECT_FALSE(b.get(hash_of(4), 7).value());
  EXPECT_FALSE(a.get(hash_of(2), 7).value());  // equal times: "a" before "b"
  EXPECT_FALSE(fs::exists(block_path(root / "a", hash_of(2))));
  EXPECT_TRUE(b.get(hash_of(1), 7).value());
  EXPECT_TRUE(fs::exists(block_path(root / "b", hash_of(1))));
  EXPECT_TRUE(a.get(hash_of(3), 7).value());
}

TEST(SsdKvIndex, TwoConnectionsWriteAndReadAtOnce) {
  testkit::TempDir dir;
  const fs::path db = dir / "index.db";
  // Creates the schema up front, so the threads contend over rows and not over the first open.
  ASSERT_TRUE(SsdKvIndex::open_at(db).ok());
  std::atomic<int> failures{0};
  std::thread writer([&] {
    SsdKvIndex index = std::move(SsdKvIndex::open_at(db)).value();
    for (int i = 0; i < 200; ++i)
      if (!index.record(hash_of(i), 7, "/x", "m", "k8v4", 1).ok()) ++failures;
  });
  std::thread reader([&] {
    SsdKvIndex index = std::move(SsdKvIndex::open_at(db)).value();
    for (int i = 0; i < 200; ++i) {
      // The reader may run ahead of the writer: a missing row is an empty result, not a failure.
      if (!index.get(hash_of(i), 7).ok() || !index.total_bytes().ok()) ++failures;
      // Touch writes too, so both connections compete for the write lock.
      if (!index.touch(hash_of(i / 2), 7).ok()) ++failures;
    }
  });
  writer.join();
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(std::move(SsdKvIndex::open_at(db)).value().total_bytes().value(), 200u);
}

// The spill thread and a hydrator (or a second spiller) open a namespace's index at the same
// moment, the first time it is used: while one switches the new file to write-ahead logging the
// other meets a lock that SQLite reports at once instead of waiting for, and must wait anyway.
TEST(SsdKvIndex, ConnectionsOpeningANewFileTogetherAllOpen) {
  testkit::TempDir dir;
  // The collision depends on timing, so it is tried repeatedly, each round with a new file.
  for (int round = 0; round < 40; ++round) {
    const fs::path db = dir / ("index-" + std::to_string(round) + ".db");
    std::atomic<int> ready{0};
    // One slot per thread and no resizing while they run, so no lock is needed.
    std::vector<std::string> errors(4);
    std::vector<std::thread> openers;
    for (size_t t = 0; t < errors.size(); ++t)
      openers.emplace_back([&, t] {
        ++ready;
        // Spins until all four threads are running, so that their opens start nearly together.
        while (ready.load() < static_cast<int>(errors.size())) {
        }
        auto index = SsdKvIndex::open_at(db);
        if (!index.ok()) errors[t] = index.error().text();
        else if (!index.value().record(hash_of(static_cast<int>(t)), 7, "/x", "m", "k8v4", 1).ok()) errors[t] = "record";
      });
    // The threads hold references to this round's locals, so they must end before those are read
    // or destroyed.
    for (std::thread& t : openers) t.join();
    for (const std::string& e : errors) EXPECT_EQ(e, "") << "round " << round;
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM kv_blocks"), 4) << "round " << round;
  }
}

}  // namespace
