#pragma once
// Pieces of UTF-8 text counted in Unicode characters rather than bytes, so that a cut never
// splits a character.

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "common/unicode_case.h"
#include "common/utf8.h"

namespace tessel::metrics {

// The first `chars` characters of the text (all of it when it is shorter).
inline std::string_view utf8_prefix(std::string_view text, size_t chars) {
  size_t end = 0;
  for (size_t n = 0; n < chars && end < text.size(); ++n) end += common::utf8_lead_length(static_cast<unsigned char>(text[end]));
  return text.substr(0, std::min(end, text.size()));
}

// The first word of the text, words being separated by Unicode white space; empty when the
// text holds none.
inline std::string_view first_word(std::string_view text) {
  text = common::trim_unicode_whitespace(text);
  size_t at = 0;
  while (at < text.size()) {
    const size_t start = at;
    if (common::is_unicode_white_space(common::utf8_next(text, at))) return text.substr(0, start);
  }
  return text;
}

}  // namespace tessel::metrics
