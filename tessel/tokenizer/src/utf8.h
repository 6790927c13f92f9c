#pragma once
// UTF-8 helpers shared by the tokenizer stages.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessel::tokenizer {

inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// Length of the well-formed character starting at `pos`, or 0 when the bytes there are not one.
size_t valid_char_len(std::string_view text, size_t pos);

// Copy of `bytes` with every maximal ill-formed subsequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Code point of the (well-formed) character at `pos`; advances `pos`.
char32_t next_code_point(std::string_view text, size_t& pos);

void append_utf8(std::string& out, char32_t cp);

// Length of the character whose lead byte is `lead` (1 for stray bytes).
inline size_t char_len_from_lead(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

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
