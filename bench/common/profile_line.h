#pragma once
// The runtime's time per operation kind since the last reset, printed as one line
// ("# profile WHAT op=ms/calls ..."), then reset.

#include <cstdio>
#include <string>

#include "tessel/mlx/profile.h"

namespace bench {

inline void print_profile_line(const std::string& what) {
  std::string line = "# profile " + what;
  for (const auto& op : tessel::mlx::profile::read().ops) {
    char part[160];
    std::snprintf(part, sizeof part, " %s=%.2fms/%llu", op.name.c_str(), op.nanoseconds / 1e6,
                  static_cast<unsigned long long>(op.calls));
    line += part;
  }
  std::printf("%s\n", line.c_str());
  tessel::mlx::profile::reset();
}

}  // namespace bench
