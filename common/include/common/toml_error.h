#pragma once
// The report of a TOML file that cannot be read: position, the offending line with a marker
// under the offending part, then the message.
//
//   TOML parse error at line 2, column 14
//     |
//   2 | ssd_cap_gb = "10"
//     |              ^^^^
//   invalid type: string "10", expected f64

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// line and column count from 1; width is the marker's length (at least 1).
std::string format_toml_error(std::string_view source, size_t line, size_t column, size_t width,
                              std::string_view message);

}  // namespace common
