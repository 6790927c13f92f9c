#pragma once
// Unicode case folding and white space on UTF-8 text, for identity texts that arrive written
// in many ways.

#include <string>
#include <string_view>

namespace common {

// Full Unicode lower-case mapping: every code point by its lower-case mapping, with the two
// mappings that are not one-to-one (U+0130 gives "i" and U+0307; a capital sigma that ends
// a word gives the final form U+03C2). Ill-formed bytes are kept as they are.
std::string utf8_to_lower(std::string_view text);

// Whether the code point has the Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);

// The text without Unicode white space (the White_Space property) at either end.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace common
