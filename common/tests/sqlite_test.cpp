#include "common/sqlite.h"

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"

namespace common::sqlite {
namespace {

constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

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
  ASSERT_TRUE(insert.bind(2, std::optional<double>()).ok());
  ASSERT_TRUE(insert.run().ok());
  EXPECT_EQ(db.conn.last_insert_rowid(), 1);

  auto select = std::move(db.conn.prepare("SELECT name, x FROM t WHERE id = ?1").value());
  ASSERT_TRUE(select.bind(1, int64_t{1}).ok());
  ASSERT_TRUE(select.step().value());
  EXPECT_EQ(select.text(0), "it's; DROP TABLE t");
  EXPECT_FALSE(select.optional_real(1).has_value());
  EXPECT_FALSE(select.step().value());
}

TEST(Sqlite, FailuresCarrySqliteMessageAndCode) {
  Db db;
  ASSERT_TRUE(db.conn.exec("INSERT INTO t (name) VALUES ('a')").ok());
  auto dup = db.conn.exec("INSERT INTO t (name) VALUES ('a')");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: t.name");
  EXPECT_EQ(dup.error().code, SQLITE_CONSTRAINT_UNIQUE);

  EXPECT_FALSE(db.conn.prepare("SELECT nope FROM t").ok());
  auto nul = Connection::open(std::string("a\0b", 3), kFlags);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().message, "path contains a NUL byte");
  EXPECT_FALSE(Connection::open((db.dir / "missing" / "x.db").string(), kFlags).ok());
}

TEST(Sqlite, TransactionCommitsOrRollsBackWhole) {
  Db db;
  auto ok = transaction(db.conn, [&]() -> SqlResult<int> {
    TRY_VOID(db.conn.exec("INSERT INTO t (name) VALUES ('a')"));
    return 7;
  });
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 7);

  auto failed = transaction(db.conn, [&]() -> SqlResult<void> {
    TRY_VOID(db.conn.exec("INSERT INTO t (name) VALUES ('b')"));
    return db.conn.exec("INSERT INTO t (name) VALUES ('a')");
  });
  EXPECT_FALSE(failed.ok());
  EXPECT_FALSE(db.conn.in_transaction());
  EXPECT_EQ(db.count(), 1);
}

}  // namespace
}  // namespace common::sqlite
