#pragma once
// Reading files: a whole file as bytes, or a descriptor's bytes piece by piece, with the
// operating system's error when that fails (a folder in the file's place gives "Is a
// directory").

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/fd.h"
#include "common/result.h"

namespace common {

// The file opened for reading (close-on-exec).
Result<UniqueFd, std::error_code> open_for_reading(const std::filesystem::path& path);

// Calls fn with each piece read from fd (up to 64 KiB at a time), in order, until the end of
// the file or until fn returns false.
Result<void, std::error_code> read_chunks(int fd, const std::function<bool(std::string_view)>& fn);

Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

}  // namespace common
