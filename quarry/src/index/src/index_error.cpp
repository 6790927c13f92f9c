/*
 * Builds the index's error values and turns them into readable text. Each factory fixes a kind and
 * stores the fields that message() uses for that kind. Errors coming from SQLite enter through the
 * converting constructor, which also keeps the SQLite code and the system errno; disk_full()
 * decides from those two alone.
 */
#include "quarry/index/index_error.h"

#include <sqlite3.h>

#include <cerrno>

#include "common/sqlite.h"

namespace quarry {

IndexError::IndexError(const common::sqlite::Error& error)
    : IndexError(query(error.message).with_codes(error.code, error.system_errno)) {}

IndexError IndexError::create_dir(std::filesystem::path path, std::string source) {
  return IndexError(Kind::CreateDir, std::move(path), std::move(source));
}
IndexError IndexError::open(std::filesystem::path path, std::string source) {
  return IndexError(Kind::Open, std::move(path), std::move(source));
}
IndexError IndexError::newer_schema(std::filesystem::path path, int32_t found, int32_t supported) {
  IndexError e(Kind::NewerSchema, std::move(path), {});
  e.found_ = found;
  e.supported_ = supported;
  return e;
}
IndexError IndexError::query(std::string source) { return IndexError(Kind::Query, {}, std::move(source)); }
IndexError IndexError::permissions(std::filesystem::path path, std::string source) {
  return IndexError(Kind::Permissions, std::move(path), std::move(source));
}

IndexError IndexError::with_codes(int sqlite_code, int system_errno) && {
  sqlite_code_ = sqlite_code;
  system_errno_ = system_errno;
  return std::move(*this);
}

// An extended SQLite code carries its primary code in the low byte, hence the mask. A failed write
// can arrive as 778, which masks to 10 (SQLITE_IOERR) and not to SQLITE_FULL; the errno test still
// catches it when the system reported ENOSPC.
bool IndexError::disk_full() const { return (sqlite_code_ & 0xFF) == SQLITE_FULL || system_errno_ == ENOSPC; }

std::string IndexError::message() const {
  switch (kind_) {
    case Kind::CreateDir: return "could not create index directory " + path_.string() + ": " + source_;
    case Kind::Open: return "could not open index database " + path_.string() + ": " + source_;
    case Kind::NewerSchema:
      return "index database " + path_.string() + " has schema version " + std::to_string(found_) +
             ", newer than this binary supports (" + std::to_string(supported_) + ") — upgrade quarry";
    case Kind::Query: return "index database query failed: " + source_;
    case Kind::Permissions: return "could not restrict permissions on " + path_.string() + ": " + source_;
  }
  return source_;
}

}  // namespace quarry
