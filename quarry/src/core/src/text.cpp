/*
 * Walks UTF-8 text one code point at a time and builds counting, cutting, trimming, splitting and
 * escaping on that walk. Most helpers go through decode_at, which moves a byte position forward on
 * bad input too, so their loops end. The functions that return string_view cut the caller's buffer
 * without copying, so the results last only as long as that buffer. The escaping functions work on
 * sequence lengths instead, because they must keep the raw value of a bad byte, which decoding
 * would lose.
 */
#include "quarry/core/text.h"

#include <utf8proc.h>

#include "common/unicode_case.h"
#include "common/utf8.h"

namespace quarry::text {

char32_t decode_at(std::string_view s, size_t& pos) {
  // Length 0 marks a byte that starts no valid sequence; stepping over just that byte lets
  // decoding resume at the next good character.
  if (common::utf8_sequence_length(s, pos) == 0) {
    ++pos;
    return 0xFFFD;
  }
  return common::utf8_next(s, pos);
}

void append_utf8(std::string& out, char32_t cp) { common::utf8_append(out, cp); }

bool is_whitespace(char32_t cp) { return common::is_unicode_white_space(cp); }

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (size_t pos = 0; pos < s.size(); ++n) decode_at(s, pos);
  return n;
}

std::vector<size_t> char_offsets(std::string_view s) {
  std::vector<size_t> out;
  // Enough for the worst case, one code point per byte, plus the end offset.
  out.reserve(s.size() + 1);
  for (size_t pos = 0; pos < s.size();) {
    out.push_back(pos);
    decode_at(s, pos);
  }
  out.push_back(s.size());
  return out;
}

std::string_view prefix_chars(std::string_view s, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < s.size(); ++i) decode_at(s, pos);
  return s.substr(0, pos);
}

std::string_view suffix_chars(std::string_view s, size_t n) {
  const size_t total = char_count(s);
  // Also keeps total - n below from wrapping around, as both are unsigned.
  if (total <= n) return s;
  size_t pos = 0;
  for (size_t i = 0; i < total - n; ++i) decode_at(s, pos);
  return s.substr(pos);
}

std::string_view trim_start(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    // Decoding moves a copy, so pos still points at the first character to keep when the loop
    // breaks.
    size_t next = pos;
    if (!is_whitespace(decode_at(s, next))) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string_view trim(std::string_view s) { return common::trim_unicode_whitespace(s); }

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) {
    char32_t cp = decode_at(s, pos);
    // Bad bytes arrive here as U+FFFD and are written as three bytes, so the result can be longer
    // than the input.
    append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
  }
  return out;
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> words;
  // npos means no word is open; otherwise this is the byte offset where the current word began.
  size_t start = std::string_view::npos;
  for (size_t pos = 0; pos < s.size();) {
    size_t here = pos;
    bool space = is_whitespace(decode_at(s, pos));
    if (space && start != std::string_view::npos) {
      words.push_back(s.substr(start, here - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = here;
    }
  }
  // A word that runs to the end of the text has no space after it to close it.
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

std::string terminal_safe(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const size_t length = common::utf8_sequence_length(text, i);
    if (length == 0 || (length == 1 && ((byte < 0x20 && byte != '\t') || byte == 0x7F))) {
      // The two nibbles are written in turn: byte 0x1B gives 1 and B, so "\x1B".
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
      ++i;
      continue;
    }
    // U+0080..U+009F: the C1 controls, among them a one-character CSI some terminals obey.
    if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      const auto cp = static_cast<unsigned char>(text[i + 1]);
      out += "\\u{";
      out += kHex[cp >> 4];
      out += kHex[cp & 0xF];
      out += '}';
      i += 2;
      continue;
    }
    out.append(text, i, length);
    i += length;
  }
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string display_name(std::string_view raw) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (common::is_valid_utf8(raw)) return std::string(raw);
  std::string out;
  out.reserve(raw.size() + 8);
  for (size_t i = 0; i < raw.size();) {
    const size_t length = common::utf8_sequence_length(raw, i);
    if (length == 0) {
      const auto byte = static_cast<unsigned char>(raw[i]);
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
      ++i;
      continue;
    }
    out.append(raw, i, length);
    i += length;
  }
  return out;
}

std::string name_from_display(std::string_view shown) {
  std::string out;
  out.reserve(shown.size());
  for (size_t i = 0; i < shown.size(); ++i) {
    // All four characters of an escape must be there, so a "\x" cut off at the end is copied as it
    // stands.
    if (shown[i] == '\\' && i + 3 < shown.size() && shown[i + 1] == 'x') {
      const int high = hex_value(shown[i + 2]), low = hex_value(shown[i + 3]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        // The loop's own ++i skips the fourth character.
        i += 3;
        continue;
      }
    }
    out += shown[i];
  }
  return out;
}

}  // namespace quarry::text
