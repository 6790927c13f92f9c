#pragma once
// The byte-level alphabet and white space the tokenizer stages share; UTF-8 itself is
// common/utf8.h.

#include <array>
#include <cstdint>
#include <string>

namespace tessel::tokenizer {

// The GPT-2 byte-to-character table: every byte gets a printable character so that byte
// strings can live in a text vocabulary.
struct ByteLevelTable {
  std::array<std::string, 256> byte_to_text;
  std::array<char32_t, 256> byte_to_cp;
  // Inverse for code points below 512 (all table entries are); -1 when unmapped.
  std::array<int16_t, 512> cp_to_byte;
};
const ByteLevelTable& byte_level_table();

bool is_unicode_whitespace(char32_t cp);

}  // namespace tessel::tokenizer
