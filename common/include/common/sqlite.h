#pragma once
// A thin layer over the SQLite C API: an owned connection and prepared statements whose
// failures come back as values carrying SQLite's own code and message. Values always reach
// a statement through numbered parameters.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace common::sqlite {

struct Error {
  int code = SQLITE_ERROR;  // primary or extended result code
  std::string message;      // SQLite's text, e.g. "UNIQUE constraint failed: prompts.sha256"
};

template <class T>
using SqlResult = common::Result<T, Error>;

class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as ?1, ?2 … in the statement text. An absent optional
  // binds NULL.
  SqlResult<void> bind(int index, int64_t value);
  SqlResult<void> bind(int index, double value);
  SqlResult<void> bind(int index, std::string_view value);
  SqlResult<void> bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  SqlResult<void> bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  SqlResult<void> bind_null(int index);
  // The bytes as a BLOB (copied); empty bytes bind a zero-length BLOB, not NULL.
  SqlResult<void> bind_blob(int index, std::string_view bytes);
  template <class T>
  SqlResult<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind_null(index);
    return bind(index, *value);
  }

  // True when a row is available, false when the statement is done.
  SqlResult<bool> step();
  // Steps to the end, ignoring any rows.
  SqlResult<void> run();
  // Back to the start for another run; the bindings stay.
  SqlResult<void> reset() { return check(sqlite3_reset(stmt_)); }

  int column_type(int col) const { return sqlite3_column_type(stmt_, col); }
  bool is_null(int col) const { return column_type(col) == SQLITE_NULL; }
  int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }
  double real(int col) const { return sqlite3_column_double(stmt_, col); }
  std::string text(int col) const;
  std::optional<std::string> optional_text(int col) const;
  std::optional<int64_t> optional_int64(int col) const;
  std::optional<double> optional_real(int col) const;
  // A BLOB column's bytes; NULL gives nothing, a zero-length BLOB gives empty bytes.
  std::optional<std::string> optional_blob(int col) const;

 private:
  SqlResult<void> check(int rc) const;

  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens the file with sqlite3_open_v2 flags (SQLITE_OPEN_*). A path holding a NUL byte
  // fails before SQLite sees it.
  static SqlResult<Connection> open(std::string_view path, int flags);

  // Runs one or more statements that take no parameters.
  SqlResult<void> exec(std::string_view sql);
  // Prepares exactly one statement for one use.
  SqlResult<Statement> prepare(std::string_view sql);

  int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  // True between a BEGIN and its COMMIT or ROLLBACK.
  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
  // The connection's current error.
  Error error() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}

  sqlite3* db_ = nullptr;
};

// Runs body (returning SqlResult or any Result whose error converts from Error) between
// `begin` and COMMIT; when the body or the commit fails, rolls back while a transaction is
// still open (a failed rollback is ignored) and returns that failure.
template <class F>
auto transaction(Connection& conn, F&& body, std::string_view begin = "BEGIN DEFERRED") -> decltype(body()) {
  if (auto begun = conn.exec(begin); !begun.ok()) return common::fail(std::move(begun).error());
  auto result = body();
  if (result.ok()) {
    auto committed = conn.exec("COMMIT");
    if (committed.ok()) return result;
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
    return common::fail(std::move(committed).error());
  }
  if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
  return result;
}

}  // namespace common::sqlite
