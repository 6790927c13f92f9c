/*
 * Carries out the SQLite calls behind prepared statements and connections, turning failing result
 * codes into errors that hold the connection's message and codes. A Connection makes statements in
 * two ways: cached ones borrow a handle that the connection keeps and finalizes on close, while
 * prepared ones own theirs. The usual path is bind, then step, then read columns, and reset before
 * binding again. A cached statement must not be used after its connection closes.
 */
#include "sqlite.h"

namespace quarry::sqlite {

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // Releases the old handle according to the old cached_ flag, so this must come before either
    // field is overwritten.
    this->~Statement();
    stmt_ = other.stmt_;
    cached_ = other.cached_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (cached_) {
    // A cached handle goes back ready for its next user. Resetting ends any unfinished read, and
    // the bindings are cleared separately because sqlite3_reset keeps them.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

IndexResult<void> Statement::check_bind(int rc) {
  if (rc == SQLITE_OK) return {};
  return common::fail(Connection::failure(sqlite3_db_handle(stmt_)));
}

IndexResult<void> Statement::bind(int index, int64_t value) { return check_bind(sqlite3_bind_int64(stmt_, index, value)); }

IndexResult<void> Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes before returning, so the view need not outlive
  // this call.
  return check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

IndexResult<void> Statement::bind(int index, const std::optional<std::string>& value) {
  if (!value) return check_bind(sqlite3_bind_null(stmt_, index));
  return bind(index, std::string_view(*value));
}

IndexResult<void> Statement::bind(int index, std::optional<int64_t> value) {
  if (!value) return check_bind(sqlite3_bind_null(stmt_, index));
  return bind(index, *value);
}

IndexResult<void> Statement::bind_blob(int index, std::span<const uint8_t> bytes) {
  return check_bind(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

IndexResult<void> Statement::bind_pointer(int index, void* pointer, const char* type) {
  // No destructor is passed, so the caller keeps ownership and the pointer must stay valid while
  // it is bound.
  return check_bind(sqlite3_bind_pointer(stmt_, index, pointer, type, nullptr));
}

IndexResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return common::fail(Connection::failure(sqlite3_db_handle(stmt_)));
}

IndexResult<void> Statement::run() {
  for (;;) {
    bool row = TRY(step());
    if (!row) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::string Statement::text(int col) const {
  const auto* p = sqlite3_column_text(stmt_, col);
  // The length is asked for after the text, since fetching text may convert the value and change
  // its byte count. Using it also keeps embedded NUL characters.
  int n = sqlite3_column_bytes(stmt_, col);
  return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

std::optional<std::string> Statement::optional_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

std::optional<int64_t> Statement::optional_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return int64(col);
}

// The span points into SQLite's own memory and is valid until the statement is stepped, reset or
// finalized; copy what must last longer. NULL and zero-length blobs both give an empty span.
std::span<const uint8_t> Statement::blob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return {};
  return {static_cast<const uint8_t*>(p), static_cast<size_t>(n)};
}

Connection::Connection(Connection&& other) noexcept : db_(other.db_), cache_(std::move(other.cache_)) {
  other.db_ = nullptr;
  // Two maps holding the same handles would finalize them twice, so the source is emptied
  // explicitly.
  other.cache_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = other.db_;
    cache_ = std::move(other.cache_);
    other.db_ = nullptr;
    other.cache_.clear();
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  // Statements go first: sqlite3_close_v2 keeps a connection alive while any remain unfinalized.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

// The SQL text is the key, so two live statements from the same text share one handle and would
// disturb each other's position and bindings.
IndexResult<Statement> Connection::cached(const char* sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) return Statement(it->second, true);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    return common::fail(error());
  }
  cache_.emplace(sql, stmt);
  return Statement(stmt, true);
}

IndexResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    return common::fail(error());
  }
  return Statement(stmt, false);
}

IndexResult<void> Connection::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message != nullptr ? message : sqlite3_errmsg(db_);
    // The message has been copied into text by now; sqlite3_free accepts null.
    sqlite3_free(message);
    return common::fail(
        IndexError::query(std::move(text)).with_codes(sqlite3_extended_errcode(db_), sqlite3_system_errno(db_)));
  }
  return {};
}

}  // namespace quarry::sqlite
