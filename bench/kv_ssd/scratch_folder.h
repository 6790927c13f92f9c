#pragma once
// A benchmark run's scratch folder: a new folder of its own inside the given one, so that the
// clean-up at exit removes nothing the run did not make.

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace kvbench {

// parent/<prefix>.XXXXXX, created; a failure ends the program with a message.
inline std::filesystem::path make_scratch(const std::filesystem::path& parent, const char* prefix) {
  std::filesystem::create_directories(parent);
  std::string name = (parent / (std::string(prefix) + ".XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr) {
    std::fprintf(stderr, "scratch folder in %s: %s\n", parent.c_str(), std::strerror(errno));
    std::exit(1);
  }
  return name;
}

}  // namespace kvbench
