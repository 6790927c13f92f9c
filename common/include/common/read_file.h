#pragma once
// Reading a whole file as bytes, with the operating system's error when that fails (a
// folder in the file's place gives "Is a directory").

#include <filesystem>
#include <string>
#include <system_error>

#include "common/result.h"

namespace common {

Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

}  // namespace common
