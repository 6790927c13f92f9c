#pragma once
// Whole-file reads with the operating system's error text on failure.

#include <filesystem>
#include <string>

#include "common/result.h"

namespace tessel::loader {

// The file's bytes, or the operating system's error text (a folder fails with its EISDIR text).
common::Result<std::string, std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace tessel::loader
