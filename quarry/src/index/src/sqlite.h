#pragma once
// A thin layer over the SQLite C API: a connection with a cache of prepared statements, and
// statements whose failures come back as IndexError::Query.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "quarry/index/index_error.h"

namespace quarry::sqlite {

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3_stmt* stmt, bool cached) : stmt_(stmt), cached_(cached) {}
  Statement(Statement&& other) noexcept : stmt_(other.stmt_), cached_(other.cached_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based.
  IndexResult<void> bind(int index, int64_t value);
  IndexResult<void> bind(int index, std::string_view value);
  IndexResult<void> bind(int index, const std::optional<std::string>& value);
  IndexResult<void> bind(int index, std::optional<int64_t> value);
  IndexResult<void> bind_blob(int index, std::span<const uint8_t> bytes);
  // A pointer that only SQL functions asking for the same type name can read.
  IndexResult<void> bind_pointer(int index, void* pointer, const char* type);

  // True when a row is available, false when done.
  IndexResult<bool> step();
  // Runs a statement that returns no rows.
  IndexResult<void> run();
  // Back to the start with bindings cleared, for reuse within one call.
  void reset();

  int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }
  bool is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  std::string text(int col) const;
  std::optional<std::string> optional_text(int col) const;
  std::optional<int64_t> optional_int64(int col) const;
  std::span<const uint8_t> blob(int col) const;

 private:
  IndexResult<void> check_bind(int rc);

  sqlite3_stmt* stmt_ = nullptr;
  bool cached_ = false;
};

class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  sqlite3* handle() const { return db_; }
  IndexError error() const { return failure(db_); }
  // The connection's last failure, with its codes.
  static IndexError failure(sqlite3* db) {
    return IndexError::query(sqlite3_errmsg(db)).with_codes(sqlite3_extended_errcode(db), sqlite3_system_errno(db));
  }

  // A statement prepared once per connection and kept for reuse.
  IndexResult<Statement> cached(const char* sql);
  // A statement prepared for one use.
  IndexResult<Statement> prepare(std::string_view sql);
  // Runs one or more statements without parameters.
  IndexResult<void> exec(const char* sql);

 private:
  void close();

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// Runs body inside BEGIN DEFERRED … COMMIT; rolls back when body or the commit fails. Inside
// a transaction already open (a batch of writes), body runs in a savepoint instead, so that
// its failure undoes its own writes and nothing of the batch before it.
template <class F>
auto transaction(Connection& conn, F&& body) -> decltype(body()) {
  const bool nested = sqlite3_get_autocommit(conn.handle()) == 0;
  if (auto begun = conn.exec(nested ? "SAVEPOINT quarry_write" : "BEGIN DEFERRED"); !begun.ok())
    return common::fail(std::move(begun).error());
  auto result = body();
  if (result.ok()) {
    if (auto committed = conn.exec(nested ? "RELEASE quarry_write" : "COMMIT"); committed.ok()) return result;
    else {
      (void)conn.exec(nested ? "ROLLBACK TO quarry_write; RELEASE quarry_write" : "ROLLBACK");
      return common::fail(std::move(committed).error());
    }
  }
  (void)conn.exec(nested ? "ROLLBACK TO quarry_write; RELEASE quarry_write" : "ROLLBACK");
  return result;
}

}  // namespace quarry::sqlite
