#pragma once
// Replacing a file so that readers see either the old or the new contents, never a part:
// write a temporary file in the same folder, flush it to disk, rename it over the target,
// then flush the folder so that the rename itself survives a crash.

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "common/result.h"

namespace common {

struct AtomicWriteOptions {
  // Permission bits of the new file, applied exactly (not masked). Absent: 0666 less the
  // process's file-creation mask, as for an ordinary new file.
  std::optional<unsigned> mode;
};

struct AtomicWriteError {
  std::error_code code;
  const char* step = "";  // "create", "write", "sync", "rename"

  // "<step> <path>: <system message>"
  std::string text(const std::filesystem::path& path) const;
};

// The target's folder must exist. On failure the target is untouched and no temporary file
// is left behind.
Result<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& path, std::string_view contents,
                                                 const AtomicWriteOptions& options = {});

}  // namespace common
