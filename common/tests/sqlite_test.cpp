/*
 * Tests the SQLite wrapper against a real database file that each test creates in its own
 * temporary folder. Statements come from prepare or from the connection's cache, take their
 * parameters by 1-based index, and are then run for effect or stepped for rows, whose columns
 * count from 0. The transaction tests check what is left in the table after a body fails, both
 * with and without a transaction already open.
 */
#include "common/sqlite.h"

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"

namespace common::sqlite {
namespace {

constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

// The folder is declared before the connection because the file is opened inside it; members are
// destroyed in reverse, so the connection closes first.
struct Db {
  testkit::TempDir dir{"common-sqlite"};
  Connection conn = std::move(Connection::open((dir / "t.db").string(), kFlags).value());
  Db() { EXPECT_TRUE(conn.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, x REAL)").ok()); }

  int64_t count() {
    auto stmt = std::move(conn.prepare("SELECT COUNT(*) FROM t").value());
    EXPECT_TRUE(stmt.step().value());
    return stmt.int64(0);
  }
};

TEST(Sqlite, ParametersRoundTripWithNullsAndQuotes) {
  Db db;
  auto insert = std::move(db.conn.prepare("INSERT INTO t (name, x) VALUES (?1, ?2)").value());
  ASSERT_TRUE(insert.bind(1, "it's; DROP TABLE t").ok());
  // An empty optional binds NULL, which x allows and name does not.
  ASSERT_TRUE(insert.bind(2, std::optional<double>()).ok());
  ASSERT_TRUE(insert.run().ok());
  EXPECT_EQ(db.conn.last_insert_rowid(), 1);

  auto select = std::move(db.conn.prepare("SELECT name, x FROM t WHERE id = ?1").value());
  ASSERT_TRUE(select.bind(1, int64_t{1}).ok());
  ASSERT_TRUE(select.step().value());
  EXPECT_EQ(select.text(0), "it's; DROP TABLE t");
  EXPECT_FALSE(select.optional_real(1).has_value());
  // The id matches a single row, so the second step reports the end of the rows with false, not
  // with an error.
  EXPECT_FALSE(select.step().value());
}

TEST(Sqlite, FailuresCarrySqliteMessageAndCode) {
  Db db;
  ASSERT_TRUE(db.conn.exec("INSERT INTO t (name) VALUES ('a')").ok());
  auto dup = db.conn.exec("INSERT INTO t (name) VALUES ('a')");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: t.name");
  // This is the extended result code, which tells a unique violation from other constraint
  // failures.
  EXPECT_EQ(dup.error().code, SQLITE_CONSTRAINT_UNIQUE);

  EXPECT_FALSE(db.conn.prepare("SELECT nope FROM t").ok());
  // SQLite takes the path as a C string and would stop at the NUL, opening a file named a, so the
  // wrapper has to refuse it beforehand.
  auto nul = Connection::open(std::string("a\0b", 3), kFlags);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().message, "path contains a NUL byte");
  // The create flag makes a missing file but not a missing folder.
  EXPECT_FALSE(Connection::open((db.dir / "missing" / "x.db").string(), kFlags).ok());
}

TEST(Sqlite, TransactionCommitsOrRollsBackWhole) {
  Db db;
  // The return type is spelled out because the body returns both an error, through TRY_VOID, and a
  // plain int.
  auto ok = transaction(db.conn, [&]() -> SqlResult<int> {
    TRY_VOID(db.conn.exec("INSERT INTO t (name) VALUES ('a')"));
    return 7;
  });
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 7);

  // The row b goes in, then the repeated a fails. Rolling back has to remove b as well, which
  // leaves the count at 1.
  auto failed = transaction(db.conn, [&]() -> SqlResult<void> {
    TRY_VOID(db.conn.exec("INSERT INTO t (name) VALUES ('b')"));
    return db.conn.exec("INSERT INTO t (name) VALUES ('a')");
  });
  EXPECT_FALSE(failed.ok());
  EXPECT_FALSE(db.conn.in_transaction());
  EXPECT_EQ(db.count(), 1);
}

TEST(Sqlite, ResetKeepsTheBindingsUntilTheyAreCleared) {
  Db db;
  auto insert = std::move(db.conn.prepare("INSERT INTO t (name, x) VALUES (?1, ?2)").value());
  ASSERT_TRUE(insert.bind(1, "a").ok());
  ASSERT_TRUE(insert.bind(2, 1.5).ok());
  ASSERT_TRUE(insert.run().ok());
  ASSERT_TRUE(insert.reset().ok());
  // The name is still bound, so the second run breaks the unique name.
  EXPECT_FALSE(insert.run().ok());
  (void)insert.reset();
  // Without this the 1.5 bound for x would be stored with b too; the select below expects NULL
  // there.
  insert.clear_bindings();
  ASSERT_TRUE(insert.bind(1, "b").ok());
  ASSERT_TRUE(insert.run().ok());

  auto select = std::move(db.conn.prepare("SELECT x FROM t WHERE name = ?1").value());
  ASSERT_TRUE(select.bind(1, "b").ok());
  ASSERT_TRUE(select.step().value());
  EXPECT_FALSE(select.optional_real(0).has_value());
}

// The inner blocks matter: each lent statement goes back to the cache at the end of its block, so
// the second request can get the same one.
TEST(Sqlite, ACachedStatementIsPreparedOnceAndLentWithoutBindings) {
  Db db;
  constexpr const char* kInsert = "INSERT INTO t (name, x) VALUES (?1, ?2)";
  sqlite3_stmt* first = nullptr;
  {
    auto insert = std::move(db.conn.cached(kInsert).value());
    // Called with a null statement, sqlite3_next_stmt gives the connection's first prepared
    // statement. The second block finds the same pointer with nothing after it, so the SQL was not
    // prepared again.
    first = sqlite3_next_stmt(db.conn.handle(), nullptr);
    ASSERT_TRUE(insert.bind(1, "a").ok());
    ASSERT_TRUE(insert.bind(2, 2.5).ok());
    ASSERT_TRUE(insert.run().ok());
  }
  {
    auto insert = std::move(db.conn.cached(kInsert).value());
    EXPECT_EQ(sqlite3_next_stmt(db.conn.handle(), nullptr), first);
    EXPECT_EQ(sqlite3_next_stmt(db.conn.handle(), first), nullptr);
    ASSERT_TRUE(insert.bind(1, "b").ok());
    // x is left unbound on purpose: if the 2.5 from the first loan were still there, row b would
    // show it.
    ASSERT_TRUE(insert.run().ok());
  }
  auto select = std::move(db.conn.cached("SELECT name, x FROM t ORDER BY id").value());
  ASSERT_TRUE(select.step().value());
  EXPECT_EQ(select.text(0), "a");
  EXPECT_EQ(select.optional_real(1), std::optional<double>(2.5));
  ASSERT_TRUE(select.step().value());
  EXPECT_EQ(select.text(0), "b");
  EXPECT_FALSE(select.optional_real(1).has_value());
  // Selects do not alter this count, so it still tells of the last insert.
  EXPECT_EQ(db.conn.changes(), 1);
  // Blank SQL compiles to no statement, so there is nothing to lend.
  EXPECT_FALSE(db.conn.cached("  ").ok());
}

TEST(Sqlite, BlobsReadInPlaceWithoutACopy) {
  Db db;
  ASSERT_TRUE(db.conn.exec("CREATE TABLE b (v BLOB)").ok());
  auto insert = std::move(db.conn.prepare("INSERT INTO b (v) VALUES (?1)").value());
  const std::vector<uint8_t> bytes{0, 1, 254, 255};
  ASSERT_TRUE(insert.bind_blob(1, std::span<const uint8_t>(bytes)).ok());
  ASSERT_TRUE(insert.run().ok());
  ASSERT_TRUE(db.conn.exec("INSERT INTO b (v) VALUES (NULL)").ok());

  auto select = std::move(db.conn.prepare("SELECT v FROM b ORDER BY rowid").value());
  ASSERT_TRUE(select.step().value());
  // The bytes belong to SQLite and last until the statement moves on, so they are compared before
  // the next step.
  auto read = select.blob(0);
  EXPECT_EQ(std::vector<uint8_t>(read.begin(), read.end()), bytes);
  ASSERT_TRUE(select.step().value());
  // A NULL column reads as an empty span.
  EXPECT_TRUE(select.blob(0).empty());
}

TEST(Sqlite, NestedTransactionUndoesOnlyItsOwnWritesInsideAnOpenOne) {
  Db db;
  auto insert = [&](const char* name) {
    return db.conn.exec(std::string("INSERT INTO t (name) VALUES ('") + name + "')");
  };
  // A body that writes a row of its own, then fails on the name "a" taken before it.
  auto write_then_fail = [&](const char* name) {
    // The name is captured by value because the outer lambda's parameter is gone by the time the
    // body runs.
    return [&insert, name]() -> SqlResult<void> {
      TRY_VOID(insert(name));
      return insert("a");
    };
  };
  ASSERT_TRUE(db.conn.exec("BEGIN").ok());
  ASSERT_TRUE(insert("a").ok());
  // b is written and then undone with the failed body, while a, written before it, stays. c then
  // succeeds, so the commit keeps a and c.
  EXPECT_FALSE(nested_transaction(db.conn, write_then_fail("b"), "t_write").ok());
  EXPECT_TRUE(db.conn.in_transaction());
  EXPECT_TRUE(nested_transaction(db.conn, [&] { return insert("c"); }, "t_write").ok());
  ASSERT_TRUE(db.conn.exec("COMMIT").ok());
  EXPECT_EQ(db.count(), 2);

  // With no transaction open it is one of its own.
  EXPECT_FALSE(nested_transaction(db.conn, write_then_fail("d"), "t_write").ok());
  EXPECT_FALSE(db.conn.in_transaction());
  EXPECT_EQ(db.count(), 2);
}

}  // namespace
}  // namespace common::sqlite
