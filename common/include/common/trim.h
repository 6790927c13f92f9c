#pragma once
// Trimming bytes off both ends of a text. For Unicode's white space (no-break space, the
// ideographic space, ...) use trim_unicode_whitespace in common/unicode_case.h.

#include <string_view>

namespace common {

// The blanks of C's isspace in the "C" locale.
inline constexpr std::string_view kAsciiWhitespace = " \t\n\v\f\r";
// The blanks that separate words inside a header or a setting's line.
inline constexpr std::string_view kSpacesAndTabs = " \t";

// `text` without the leading and trailing bytes that are among `blanks`.
constexpr std::string_view trim(std::string_view text, std::string_view blanks = kAsciiWhitespace) {
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace common
