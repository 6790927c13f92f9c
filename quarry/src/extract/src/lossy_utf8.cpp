/*
 * Turns raw bytes into valid UTF-8 and shortens text to a byte cap without splitting a character.
 */
#include "quarry/extract/readers.h"

#include "common/utf8.h"

namespace quarry {
std::string lossy_utf8(std::string_view bytes) { return common::utf8_lossy(bytes); }

bool cap_utf8(std::string& text, size_t cap) {
  if (text.size() <= cap) return false;
  text.resize(common::utf8_char_start(text, cap));
  return true;
}

}  // namespace quarry
