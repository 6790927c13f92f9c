#pragma once

#include <string_view>

namespace tessel {

// The program's version text, stamped on run identifiers and reports.
inline constexpr std::string_view kVersion = "0.3.0";

}  // namespace tessel
