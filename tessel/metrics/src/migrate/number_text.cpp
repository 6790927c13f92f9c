/*
 * Turns a whole text into a double or a signed 64-bit integer, or into nullopt when a character is
 * left over. Whitespace is not trimmed, so " 12" fails in both parsers.
 */
#include "number_text.h"

#include <charconv>
#include <cstdlib>
#include <string>
#include <system_error>

namespace tessel::metrics {

std::optional<double> parse_f64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    // Without this test "+-5" would lose its plus and be read as -5.
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) return std::nullopt;
  }
  // from_chars would also take nan with a payload, "nan(…)", which is no number of these files.
  if (digits.empty() || digits.find('(') != std::string_view::npos) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::general);
  if (end != digits.data() + digits.size()) return std::nullopt;
  // On a range error from_chars leaves value untouched, so strtod supplies the result: "1e999"
  // becomes infinity.
  if (ec == std::errc::result_out_of_range) return std::strtod(std::string(digits).c_str(), nullptr);  // ±inf or a tiny value
  if (ec != std::errc()) return std::nullopt;
  return value;
}

std::optional<int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    // The magnitude 2^63 is allowed only for a negative number. It does not fit int64_t before
    // negation, so INT64_MIN is returned directly.
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

}  // namespace tessel::metrics
