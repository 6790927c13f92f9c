#include "tessel/jinja/strings.h"

#include <utf8proc.h>

#include "tessel/jinja/value.h"

namespace tessel::jinja {
namespace {

char32_t decode(std::string_view s, size_t& pos) {
  unsigned char c = static_cast<unsigned char>(s[pos]);
  size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  if (pos + len > s.size()) len = 1;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  pos += len;
  return cp;
}

}  // namespace

bool is_python_whitespace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E: case 0x1F:
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string python_strip(std::string_view s, const std::optional<std::string>& chars, bool left, bool right) {
  auto chars_list = chars ? utf8_chars(*chars) : std::vector<std::string>{};
  auto strippable = [&](std::string_view ch) {
    if (!chars) {
      size_t p = 0;
      return is_python_whitespace(decode(ch, p));
    }
    for (const auto& c : chars_list)
      if (c == ch) return true;
    return false;
  };
  auto pieces = utf8_chars(s);
  size_t b = 0, e = pieces.size();
  if (left)
    while (b < e && strippable(pieces[b])) ++b;
  if (right)
    while (e > b && strippable(pieces[e - 1])) --e;
  std::string out;
  for (size_t i = b; i < e; ++i) out += pieces[i];
  return out;
}

std::vector<std::string> python_split(std::string_view s, const std::optional<std::string>& sep, long max_splits) {
  std::vector<std::string> out;
  if (sep && !sep->empty()) {
    size_t pos = 0;
    long splits = 0;
    while (max_splits < 0 || splits < max_splits) {
      size_t at = s.find(*sep, pos);
      if (at == std::string_view::npos) break;
      out.emplace_back(s.substr(pos, at - pos));
      pos = at + sep->size();
      ++splits;
    }
    out.emplace_back(s.substr(pos));
    return out;
  }
  size_t pos = 0;
  long splits = 0;
  while (pos < s.size()) {
    size_t p = pos;
    while (p < s.size()) {
      size_t q = p;
      if (!is_python_whitespace(decode(s, q))) break;
      p = q;
    }
    if (p >= s.size()) break;
    if (max_splits >= 0 && splits >= max_splits) {
      out.emplace_back(s.substr(p));
      return out;
    }
    size_t start = p;
    while (p < s.size()) {
      size_t q = p;
      if (is_python_whitespace(decode(s, q))) break;
      p = q;
    }
    out.emplace_back(s.substr(start, p - start));
    ++splits;
    pos = p;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
}

std::string to_lower(std::string_view s) {
  std::string out;
  size_t pos = 0;
  while (pos < s.size()) append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(decode(s, pos)))));
  return out;
}

std::string to_upper(std::string_view s) {
  std::string out;
  size_t pos = 0;
  while (pos < s.size()) append_utf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(decode(s, pos)))));
  return out;
}

}  // namespace tessel::jinja
