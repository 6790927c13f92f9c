#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "quarry/core/error.h"

namespace quarry {

// The first `limit` bytes of a file (fewer when it is shorter). Fails with "could not read {path}".
Result<std::string> read_prefix(const std::filesystem::path& path, size_t limit);
// The same from an open file, from its start whatever its offset.
Result<std::string> read_prefix(int fd, const std::filesystem::path& path, size_t limit);

}  // namespace quarry
