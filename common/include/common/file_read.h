#pragma once
// Reads a whole file as bytes.

#include <filesystem>
#include <string>
#include <system_error>

#include "common/result.h"

namespace common {

// The file's bytes, or the error that kept it from being read (a missing file included).
Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

}  // namespace common
