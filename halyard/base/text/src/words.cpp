/*
 * Lower-cases the whole text first, then cuts it byte by byte, so "Don't STOP" gives don, t and
 * stop; a word still open at the end is pushed after the loop.
 */
#include "halyard/base/text/words.h"

#include <cctype>

#include "common/unicode_case.h"

namespace halyard {

std::vector<std::string> lowerCaseWords(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  for (const char c : common::utf8_to_lower(text)) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || byte >= 0x80) {
      current.push_back(c);
    } else if (!current.empty()) {
      out.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

}  // namespace halyard
