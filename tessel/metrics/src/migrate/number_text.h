#pragma once
// Numbers written as text in older benchmark files.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessel::metrics {

// A decimal number with optional sign, fraction and exponent, or inf, infinity or nan in any
// letter case; the whole text must be the number.
std::optional<double> parse_f64(std::string_view text);

// An optional "+" or "-" and one or more ASCII digits, within the signed 64-bit range.
std::optional<int64_t> parse_i64(std::string_view text);

}  // namespace tessel::metrics
