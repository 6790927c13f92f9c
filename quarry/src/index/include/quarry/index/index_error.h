#pragma once
// The index's own error: which step of opening failed, or that a query failed.

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.h"
#include "quarry/core/error.h"

namespace common::sqlite {
struct Error;
}

namespace quarry {

class IndexError {
 public:
  enum class Kind : uint8_t { CreateDir, Open, NewerSchema, Query, Permissions };

  IndexError() = default;  // for Result<void, IndexError>'s storage
  // A failed statement, with SQLite's message and codes.
  IndexError(const common::sqlite::Error& error);  // NOLINT: implicit so TRY converts

  static IndexError create_dir(std::filesystem::path path, std::string source);
  static IndexError open(std::filesystem::path path, std::string source);
  static IndexError newer_schema(std::filesystem::path path, int32_t found, int32_t supported);
  static IndexError query(std::string source);
  static IndexError permissions(std::filesystem::path path, std::string source);

  // The SQLite result code and the system error behind a failed statement, when known.
  IndexError with_codes(int sqlite_code, int system_errno) &&;
  // The write failed because the disk (or the file system holding the index) is full.
  bool disk_full() const;

  Kind kind() const { return kind_; }
  const std::filesystem::path& path() const { return path_; }
  // The underlying error's own message; empty for NewerSchema.
  const std::string& source() const { return source_; }
  int32_t found() const { return found_; }
  int32_t supported() const { return supported_; }

  std::string message() const;

  // Into quarry's general error value, keeping the message (which names the cause).
  operator Error() const { return Error(message()); }  // NOLINT: implicit so TRY converts

 private:
  IndexError(Kind kind, std::filesystem::path path, std::string source)
      : kind_(kind), path_(std::move(path)), source_(std::move(source)) {}

  Kind kind_ = Kind::Query;
  std::filesystem::path path_;
  std::string source_;
  int32_t found_ = 0;
  int32_t supported_ = 0;
  int sqlite_code_ = 0;
  int system_errno_ = 0;
};

template <class T>
using IndexResult = common::Result<T, IndexError>;

}  // namespace quarry
