/*
 * Turns decimal text into integers, with a fixed message when the text is empty, holds a non-digit
 * or passes the limit. Both parsers deal with emptiness and the sign, then hand the bare digits to
 * accumulate along with the largest allowed magnitude and the message for exceeding it.
 */
#include "tessel/core/number_parse.h"

#include <limits>

namespace tessel {
namespace {

constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kInvalidDigit = "invalid digit found in string";
constexpr const char* kTooLarge = "number too large to fit in target type";
constexpr const char* kTooSmall = "number too small to fit in target type";

// Digits are checked one by one, so an overflow found before a bad character wins.
common::Result<uint64_t, std::string> accumulate(std::string_view digits, uint64_t max, const char* overflow) {
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return common::fail(std::string(kInvalidDigit));
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before the multiply, since a wrapped value could look small afterwards. With max
    // 2147483647 and value 214748364, digit 7 gives the bound 214748364 and passes, while digit 8
    // gives 214748363 and fails.
    if (value > (max - digit) / 10) return common::fail(std::string(overflow));
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

common::Result<uint64_t, std::string> parse_unsigned(std::string_view text, uint64_t max) {
  if (text.empty()) return common::fail(std::string(kEmpty));
  if (text.front() == '+') {
    text.remove_prefix(1);
    // A lone sign counts as a bad digit, not as empty text.
    if (text.empty()) return common::fail(std::string(kInvalidDigit));
  }
  return accumulate(text, max, kTooLarge);
}

common::Result<int32_t, std::string> parse_i32(std::string_view text) {
  if (text.empty()) return common::fail(std::string(kEmpty));
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty()) return common::fail(std::string(kInvalidDigit));
  }
  // The negative side reaches one further, so "-2147483648" parses while "2147483648" is too
  // large.
  const uint64_t limit = negative ? uint64_t{1} << 31 : uint64_t{std::numeric_limits<int32_t>::max()};
  auto magnitude = accumulate(text, limit, negative ? kTooSmall : kTooLarge);
  if (!magnitude) return common::fail(std::move(magnitude).error());
  // Negated in 64 bits because the magnitude 2147483648 does not fit in int32_t, though its
  // negative does.
  return negative ? static_cast<int32_t>(-static_cast<int64_t>(*magnitude)) : static_cast<int32_t>(*magnitude);
}

}  // namespace tessel
