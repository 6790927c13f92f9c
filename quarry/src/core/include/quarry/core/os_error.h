#pragma once
// The text quarry shows for a system error number: the system's message and the number,
// as in "No such file or directory (os error 2)".

#include <cstring>
#include <string>

namespace quarry {

inline std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace quarry
