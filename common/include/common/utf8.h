#pragma once
// UTF-8 for text that arrives as bytes (files, request bodies, process output, model files):
// validation, repair, and reading and writing code points.

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// Length of the well-formed UTF-8 sequence starting at text[at], or 0 when it is not one
// (overlong forms, surrogates and values above U+10FFFF are not well-formed).
size_t utf8_sequence_length(std::string_view text, size_t at);

bool is_valid_utf8(std::string_view text);

// The text with each maximal ill-formed subpart replaced by one U+FFFD (a sequence cut short
// counts once, as most decoders do).
std::string utf8_lossy(std::string_view text);

inline constexpr std::string_view kUtf8Replacement = "\xEF\xBF\xBD";  // U+FFFD

// The sequence length a lead byte announces: 1 for ASCII and for bytes that lead nothing.
constexpr size_t utf8_lead_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// True for the bytes that continue a sequence (10xxxxxx) rather than begin a character.
constexpr bool is_utf8_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Where the character holding text[at] begins: `at` stepped back over continuation bytes, but
// not below `floor`. For cutting a text between characters.
constexpr size_t utf8_char_start(std::string_view text, size_t at, size_t floor = 0) {
  while (at > floor && at < text.size() && is_utf8_continuation(static_cast<unsigned char>(text[at]))) --at;
  return at;
}

// The characters of the text, counted by the bytes that begin one.
constexpr size_t utf8_char_count(std::string_view text) {
  size_t count = 0;
  for (const char c : text) count += is_utf8_continuation(static_cast<unsigned char>(c)) ? 0 : 1;
  return count;
}

// The code point at text[at], read by its lead byte's length without checking the bytes that
// follow (a sequence cut off by the end reads as its lead byte alone); advances `at`. For text
// already known to be well-formed.
char32_t utf8_next(std::string_view text, size_t& at);

// Appends the UTF-8 form of cp; a value above U+10FFFF appends nothing.
void utf8_append(std::string& out, char32_t cp);

}  // namespace common
