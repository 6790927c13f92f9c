/*
 * Wraps SQLite connections and prepared statements so that handles are released by destructors and
 * failures come back as Error values. A Statement either owns its handle, when it comes from
 * prepare, or borrows one that the Connection keeps in cache_, when it comes from cached. The
 * cached_ flag records which, and release acts on it. Borrowed statements must therefore be gone
 * before their Connection closes.
 */
#include "common/sqlite.h"

namespace common::sqlite {
namespace {

// Reads the connection's latest error, so it must run before another call on the same connection
// replaces it. Without a connection, the code alone supplies the text.
Error error_of(sqlite3* db, int rc) {
  if (db == nullptr) return Error{rc, sqlite3_errstr(rc)};
  return Error{sqlite3_extended_errcode(db), sqlite3_errmsg(db), sqlite3_system_errno(db)};
}

// One statement of the text; flags are sqlite3_prepare_v3's (SQLITE_PREPARE_*).
SqlResult<sqlite3_stmt*> compile(sqlite3* db, std::string_view sql, unsigned flags) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &stmt, nullptr);
  if (rc != SQLITE_OK) return common::fail(error_of(db, rc));
  // SQLite reports success with a null statement for text that is empty or just a comment.
  if (stmt == nullptr) return common::fail(Error{SQLITE_MISUSE, "no statement in the text"});
  return stmt;
}

}  // namespace

// Lets go of the current handle first, then empties the source so that its destructor doesn't
// release the same handle again.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = other.stmt_;
    cached_ = other.cached_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { release(); }

// A borrowed handle goes back to the cache ready for reuse. Reset alone keeps the old bindings,
// which would otherwise leak into the next use, so they are cleared too.
void Statement::release() {
  if (stmt_ == nullptr) return;
  if (cached_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

SqlResult<void> Statement::check(int rc) const {
  if (rc == SQLITE_OK) return {};
  return common::fail(error_of(sqlite3_db_handle(stmt_), rc));
}

SqlResult<void> Statement::bind(int index, int64_t value) { return check(sqlite3_bind_int64(stmt_, index, value)); }

SqlResult<void> Statement::bind(int index, double value) { return check(sqlite3_bind_double(stmt_, index, value)); }

SqlResult<void> Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's text need not outlive this
  // call.
  return check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

SqlResult<void> Statement::bind_null(int index) { return check(sqlite3_bind_null(stmt_, index)); }

SqlResult<void> Statement::bind_blob(int index, std::string_view bytes) {
  // An empty view may have a null data pointer, which SQLite would bind as NULL; a zero-length
  // zeroblob keeps it an empty blob.
  if (bytes.empty()) return check(sqlite3_bind_zeroblob(stmt_, index, 0));
  return check(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

// No destructor is passed, so the caller keeps ownership and must keep the pointer valid while the
// statement can use it. SQLite hands the pointer out just to code that asks with the same type
// string.
SqlResult<void> Statement::bind_pointer(int index, void* pointer, const char* type) {
  return check(sqlite3_bind_pointer(stmt_, index, pointer, type, nullptr));
}

// True means a row is ready to read, false that the statement has finished.
SqlResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return common::fail(error_of(sqlite3_db_handle(stmt_), rc));
}

// Steps to the end and discards the rows, so a statement that returns some still runs to
// completion.
SqlResult<void> Statement::run() {
  for (;;) {
    if (!TRY(step())) return {};
  }
}

std::string Statement::text(int col) const {
  const auto* p = sqlite3_column_text(stmt_, col);
  // Asked after the text, since sqlite3_column_text may convert the value and the byte count must
  // be that of the converted form.
  const int n = sqlite3_column_bytes(stmt_, col);
  return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

std::optional<std::string> Statement::optional_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

std::optional<std::string> Statement::optional_blob(int col) const {
  if (is_null(col)) return std::nullopt;
  const auto* p = sqlite3_column_blob(stmt_, col);
  const int n = sqlite3_column_bytes(stmt_, col);
  // NULL has been ruled out above, so a null pointer here is a zero-length blob.
  return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

// The span points into SQLite's memory and ends with the next step, reset or finalize. NULL and an
// empty blob both give an empty span.
std::span<const uint8_t> Statement::blob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  const int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return {};
  return {static_cast<const uint8_t*>(p), static_cast<size_t>(n)};
}

std::optional<int64_t> Statement::optional_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return int64(col);
}

std::optional<double> Statement::optional_real(int col) const {
  if (is_null(col)) return std::nullopt;
  return real(col);
}

Connection::Connection(Connection&& other) noexcept : db_(other.db_), cache_(std::move(other.cache_)) {
  other.db_ = nullptr;
  // A moved-from map may still hold entries, and those would be finalized twice.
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

// Cached statements are finalized before the handle they belong to. sqlite3_close_v2 accepts null,
// so closing again does nothing, and it puts off the real close while statements from prepare are
// still alive.
void Connection::close() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

SqlResult<Connection> Connection::open(std::string_view path, int flags) {
  // c_str() would end at the NUL and open a different, shorter path.
  if (path.find('\0') != std::string_view::npos)
    return common::fail(Error{SQLITE_MISUSE, "path contains a NUL byte"});
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(std::string(path).c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually supplies a handle even when opening fails; the message is read from it before
    // it is closed.
    Error error = error_of(db, rc);
    sqlite3_close_v2(db);
    return common::fail(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

SqlResult<void> Connection::exec(std::string_view sql) {
  const int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return common::fail(error_of(db_, rc));
  return {};
}

SqlResult<Statement> Connection::prepare(std::string_view sql) { return Statement(TRY(compile(db_, sql, 0))); }

// The same text yields the same handle, so two live Statements for it would share position and
// bindings; finish with one before asking again.
SqlResult<Statement> Connection::cached(std::string_view sql) {
  std::string key(sql);
  if (auto it = cache_.find(key); it != cache_.end()) return Statement(it->second, true);
  sqlite3_stmt* stmt = TRY(compile(db_, sql, SQLITE_PREPARE_PERSISTENT));
  cache_.emplace(std::move(key), stmt);
  return Statement(stmt, true);
}

Error Connection::error() const { return error_of(db_, sqlite3_errcode(db_)); }

}  // namespace common::sqlite
