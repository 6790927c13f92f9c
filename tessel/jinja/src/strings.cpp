#include "tessel/jinja/strings.h"

#include <string.h>

#include <algorithm>
#include <utf8proc.h>

#include "common/utf8.h"
#include "tessel/jinja/render_budget.h"
#include "tessel/jinja/value.h"

namespace tessel::jinja {

size_t find_text(std::string_view haystack, std::string_view needle, size_t from) {
  if (from > haystack.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  // glibc's memmem is the two-way algorithm: linear in both lengths.
  const void* at = memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
  return at ? static_cast<size_t>(static_cast<const char*>(at) - haystack.data()) : std::string_view::npos;
}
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
  auto chars_list = chars ? utf8_chars(*chars) : std::vector<std::string_view>{};
  auto strippable = [&](std::string_view ch) {
    if (!chars) {
      size_t p = 0;
      return is_python_whitespace(common::utf8_next(ch, p));
    }
    for (const auto& c : chars_list)
      if (c == ch) return true;
    return false;
  };
  // One pass finds the first and the last character to keep.
  RenderBudget::spend(s.size());
  size_t first_kept = s.size(), kept_end = 0;
  for (size_t pos = 0; pos < s.size();) {
    size_t len = std::min(common::utf8_lead_length(static_cast<unsigned char>(s[pos])), s.size() - pos);
    if (!strippable(s.substr(pos, len))) {
      first_kept = std::min(first_kept, pos);
      kept_end = pos + len;
    }
    pos += len;
  }
  size_t b = left ? first_kept : 0, e = right ? kept_end : s.size();
  return b < e ? std::string(s.substr(b, e - b)) : std::string();
}

std::vector<std::string> python_split(std::string_view s, const std::optional<std::string>& sep, long max_splits) {
  std::vector<std::string> out;
  if (sep && !sep->empty()) {
    size_t pos = 0;
    long splits = 0;
    while (max_splits < 0 || splits < max_splits) {
      size_t at = find_text(s, *sep, pos);
      if (at == std::string_view::npos) break;
      RenderBudget::spend(kElementUnits + (at - pos));
      if (RenderBudget::exhausted()) break;  // the render fails at its next step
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
      if (!is_python_whitespace(common::utf8_next(s, q))) break;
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
      if (is_python_whitespace(common::utf8_next(s, q))) break;
      p = q;
    }
    out.emplace_back(s.substr(start, p - start));
    ++splits;
    pos = p;
    RenderBudget::spend(kElementUnits + (p - start));
    if (RenderBudget::exhausted()) break;  // the render fails at its next step
  }
  return out;
}

std::string to_lower(std::string_view s) {
  std::string out;
  size_t pos = 0;
  while (pos < s.size()) common::utf8_append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(common::utf8_next(s, pos)))));
  return out;
}

std::string to_upper(std::string_view s) {
  std::string out;
  size_t pos = 0;
  while (pos < s.size()) common::utf8_append(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(common::utf8_next(s, pos)))));
  return out;
}

}  // namespace tessel::jinja
