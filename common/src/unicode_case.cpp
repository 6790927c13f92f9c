/*
 * Lowercases UTF-8 and trims Unicode white space from it, decoding one code point at a time.
 * Malformed bytes survive lowercasing unchanged and stop trimming.
 */
#include "common/unicode_case.h"

#include <utf8proc.h>

#include "common/utf8.h"

namespace common {
namespace {

struct CodePoint {
  char32_t value = 0;
  size_t length = 0;  // bytes; 0 for a byte that starts no well-formed sequence
};

CodePoint decode_at(std::string_view text, size_t at) {
  const size_t len = utf8_sequence_length(text, at);
  if (len == 0) return {};
  return {utf8_next(text, at), len};
}

// The code point that ends just before `end`, or none.
CodePoint decode_before(std::string_view text, size_t end) {
  // A UTF-8 sequence has at most four bytes. The length must equal the distance stepped back, or
  // the sequence found would not finish exactly at end.
  for (size_t back = 1; back <= 4 && back <= end; ++back) {
    CodePoint cp = decode_at(text, end - back);
    if (cp.length == back) return cp;
  }
  return {};
}

bool is_cased_letter(const CodePoint& cp) {
  if (cp.length == 0) return false;
  const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(cp.value));
  return category == UTF8PROC_CATEGORY_LU || category == UTF8PROC_CATEGORY_LL || category == UTF8PROC_CATEGORY_LT;
}

}  // namespace

std::string utf8_to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const CodePoint cp = decode_at(text, at);
    if (cp.length == 0) {
      out += text[at++];
      continue;
    }
    if (cp.value == 0x130) {
      out += "i\xCC\x87";
    } else if (cp.value == 0x3A3) {
      // Capital sigma becomes the final form when a cased letter stands right before it and none
      // right after: "ΟΣ" gives "ος", while a lone "Σ" gives "σ". Just the immediate neighbours
      // count.
      const bool word_end =
          is_cased_letter(decode_before(text, at)) && !is_cased_letter(decode_at(text, at + cp.length));
      out += word_end ? "\xCF\x82" : "\xCF\x83";
    } else {
      utf8_append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp.value))));
    }
    at += cp.length;
  }
  return out;
}

// Returns a part of the given view and copies nothing, so the result depends on the same memory.
std::string_view trim_unicode_whitespace(std::string_view text) {
  while (!text.empty()) {
    const CodePoint cp = decode_at(text, 0);
    if (cp.length == 0 || !is_unicode_white_space(cp.value)) break;
    text.remove_prefix(cp.length);
  }
  while (!text.empty()) {
    const CodePoint cp = decode_before(text, text.size());
    if (cp.length == 0 || !is_unicode_white_space(cp.value)) break;
    text.remove_suffix(cp.length);
  }
  return text;
}

// Zero-width characters such as U+200B are not in the set, so trimming keeps them.
bool is_unicode_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace common
