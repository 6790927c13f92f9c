#pragma once
// A thin layer over the SQLite C API: an owned connection with a cache of prepared
// statements, and statements whose failures come back as values carrying SQLite's own code
// and message. Values always reach a statement through numbered parameters.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"

namespace common::sqlite {

struct Error {
  int code = SQLITE_ERROR;  // primary or extended result code
  std::string message;      // SQLite's text, e.g. "UNIQUE constraint failed: prompts.sha256"
  int system_errno = 0;     // the operating system's error behind an I/O failure (ENOSPC…)
};

template <class T>
using SqlResult = common::Result<T, Error>;

class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Statement(Statement&& other) noexcept : stmt_(other.stmt_), cached_(other.cached_) { other.stmt_ = nullptr; }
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
  SqlResult<void> bind_blob(int index, std::span<const uint8_t> bytes) {
    return bind_blob(index, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // A pointer that only SQL functions asking for the same type name can read; it must stay
  // valid while the statement runs.
  SqlResult<void> bind_pointer(int index, void* pointer, const char* type);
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
  // Every parameter back to NULL.
  void clear_bindings() { sqlite3_clear_bindings(stmt_); }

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
  // A BLOB column's bytes where SQLite keeps them, without a copy: valid until the next step,
  // reset or read of the column as another type. NULL gives no bytes.
  std::span<const uint8_t> blob(int col) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, bool cached) : stmt_(stmt), cached_(cached) {}
  SqlResult<void> check(int rc) const;
  void release();

  sqlite3_stmt* stmt_ = nullptr;
  // Lent by its connection's cache: letting go resets it and clears its bindings for the next
  // holder instead of finalizing it.
  bool cached_ = false;
};

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& other) noexcept;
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
  // The statement for this text, prepared on first use and kept by the connection for reuse.
  // It comes with no bindings; one holder at a time, and none may outlive the connection.
  SqlResult<Statement> cached(std::string_view sql);

  int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t changes() const { return sqlite3_changes(db_); }
  // True between a BEGIN and its COMMIT or ROLLBACK.
  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
  // The connection's current error.
  Error error() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  void close();

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

namespace detail {

// Runs body between `open` and `keep`; when the body or `keep` fails, runs `undo` while a
// transaction is still open (a failed undo is ignored) and returns that failure.
template <class F>
auto run_between(Connection& conn, F&& body, std::string_view open, std::string_view keep, std::string_view undo)
    -> decltype(body()) {
  if (auto begun = conn.exec(open); !begun.ok()) return common::fail(std::move(begun).error());
  auto result = body();
  if (result.ok()) {
    auto kept = conn.exec(keep);
    if (kept.ok()) return result;
    if (conn.in_transaction()) (void)conn.exec(undo);
    return common::fail(std::move(kept).error());
  }
  if (conn.in_transaction()) (void)conn.exec(undo);
  return result;
}

}  // namespace detail

// Runs body (returning SqlResult or any Result whose error converts from Error) between
// `begin` and COMMIT; when the body or the commit fails, rolls back while a transaction is
// still open (a failed rollback is ignored) and returns that failure.
template <class F>
auto transaction(Connection& conn, F&& body, std::string_view begin = "BEGIN DEFERRED") -> decltype(body()) {
  return detail::run_between(conn, body, begin, "COMMIT", "ROLLBACK");
}

// As transaction when none is open. Inside a transaction already open (a batch of writes),
// body runs in the savepoint `name` instead, so that its failure undoes its own writes and
// nothing of the batch before it.
template <class F>
auto nested_transaction(Connection& conn, F&& body, std::string_view name) -> decltype(body()) {
  if (!conn.in_transaction()) return transaction(conn, body);
  const std::string savepoint(name);
  return detail::run_between(conn, body, "SAVEPOINT " + savepoint, "RELEASE " + savepoint,
                             "ROLLBACK TO " + savepoint + "; RELEASE " + savepoint);
}

}  // namespace common::sqlite
