/*
 * Searches, strips, splits, replaces and changes the case of UTF-8 text in the manner of Python's
 * string methods. Positions are byte offsets, and text is decoded one code point at a time where
 * characters matter. Work is charged to the current RenderBudget along the way: the splitting
 * functions stop early with a partial result once it is exhausted, while python_replace returns
 * the error. Case changes share one helper that rewrites the text code point by code point.
 */
#include "tessel/jinja/strings.h"

#include <string.h>

#include <algorithm>
#include <utf8proc.h>

#include "common/utf8.h"
#include "tessel/jinja/render_budget.h"
#include "tessel/jinja/value.h"

namespace tessel::jinja {

// The result counts from the start of haystack, not from the starting offset, so a caller can
// continue a scan with it. An empty needle matches at once, even at the very end.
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

// Without chars, whitespace is stripped; otherwise chars is a set of characters, not a prefix or
// suffix. The scan covers the whole text, and left and right only pick the ends to cut: stripping
// the left of '  a ' starts at byte 2 and gives 'a '.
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
  // If all characters are strippable these values survive the loop, and either side alone gives an
  // empty range: b is the size for left, e is 0 for right.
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

// A negative max_splits means no limit. A separator keeps empty pieces, so 'a,,b' gives three,
// while an absent or empty one splits on runs of whitespace and yields no empty pieces.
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
      // The remainder keeps its inner and trailing whitespace: ' a b c ' with one split gives 'a'
      // and 'b c '.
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

// The match must lie wholly before end. Both texts are reversed byte by byte, so the first match
// there is the last one here, and the offset is turned back: 'ab' in 'abcab' is found at 0 in
// 'bacba', giving 5 - 0 - 2 = 3.
size_t rfind_text(std::string_view haystack, std::string_view needle, size_t end) {
  end = std::min(end, haystack.size());
  if (needle.size() > end) return std::string_view::npos;
  std::string reversed(haystack.substr(0, end));
  std::reverse(reversed.begin(), reversed.end());
  std::string reversed_needle(needle);
  std::reverse(reversed_needle.begin(), reversed_needle.end());
  size_t at = find_text(reversed, reversed_needle);
  return at == std::string_view::npos ? at : end - at - needle.size();
}

std::vector<std::string> python_rsplit(std::string_view s, const std::optional<std::string>& sep, long max_splits) {
  std::vector<std::string> out;
  if (sep && !sep->empty()) {
    // Search a reversed copy once so the pieces come from the end in linear time.
    std::string reversed(s), reversed_sep(*sep);
    std::reverse(reversed.begin(), reversed.end());
    std::reverse(reversed_sep.begin(), reversed_sep.end());
    size_t pos = 0;
    for (long splits = 0; max_splits < 0 || splits < max_splits; ++splits) {
      size_t at = find_text(reversed, reversed_sep, pos);
      if (at == std::string::npos) break;
      RenderBudget::spend(kElementUnits + (at - pos));
      if (RenderBudget::exhausted()) break;  // the render fails at its next step
      // Here at and pos count from the end of s. For 'a,b,c' with one split, at is 1 and pos 0,
      // which gives substr(4, 1), 'c'; pos becomes 2 and the remainder is the first 3 bytes,
      // 'a,b'.
      out.emplace_back(s.substr(s.size() - at, at - pos));
      pos = at + sep->size();
    }
    out.emplace_back(s.substr(0, s.size() - pos));
    std::reverse(out.begin(), out.end());
    return out;
  }
  // Runs of non-whitespace are the same pieces from either end unless the splits run out.
  if (max_splits < 0) return python_split(s, sep, max_splits);
  // From the end; what is left once the splits are spent keeps its inner whitespace.
  std::vector<std::string_view> chars = utf8_chars(s);
  auto space = [&](size_t i) {
    size_t p = 0;
    return is_python_whitespace(common::utf8_next(chars[i], p));
  };
  size_t end = chars.size();
  long splits = 0;
  auto offset = [&](size_t i) { return i == chars.size() ? s.size() : static_cast<size_t>(chars[i].data() - s.data()); };
  while (end > 0) {
    while (end > 0 && space(end - 1)) --end;
    if (end == 0) break;
    if (splits >= max_splits) {
      // Leading whitespace stays in the remainder: ' a b c ' with one split gives ' a b' and 'c'.
      out.emplace_back(s.substr(0, offset(end)));
      break;
    }
    size_t start = end;
    while (start > 0 && !space(start - 1)) --start;
    out.emplace_back(s.substr(offset(start), offset(end) - offset(start)));
    RenderBudget::spend(kElementUnits + (offset(end) - offset(start)));
    if (RenderBudget::exhausted()) break;
    ++splits;
    end = start;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// A final line break does not start another line. For each break, at marks where it begins and pos
// where it ends, and keep_ends chooses between the two as the end of the piece.
std::vector<std::string> python_splitlines(std::string_view s, bool keep_ends) {
  std::vector<std::string> out;
  size_t line_start = 0, pos = 0;
  while (pos < s.size()) {
    size_t at = pos;
    char32_t cp = common::utf8_next(s, pos);
    bool boundary = cp == '\n' || cp == '\r' || cp == 0x0B || cp == 0x0C || cp == 0x1C || cp == 0x1D || cp == 0x1E ||
                    cp == 0x85 || cp == 0x2028 || cp == 0x2029;
    if (!boundary) continue;
    if (cp == '\r' && pos < s.size() && s[pos] == '\n') ++pos;
    out.emplace_back(s.substr(line_start, (keep_ends ? pos : at) - line_start));
    RenderBudget::spend(kElementUnits + (pos - line_start));
    if (RenderBudget::exhausted()) return out;  // the render fails at its next step
    line_start = pos;
  }
  if (line_start < s.size()) out.emplace_back(s.substr(line_start));
  return out;
}

// A negative count replaces all matches. An empty from inserts the new text before each character
// and at the end while count lasts: '-' into 'ab' gives '-a-b-', or '-a-b' with a count of 2.
JResult<std::string> python_replace(std::string_view s, std::string_view from, std::string_view to, int64_t count) {
  std::string out;
  size_t pos = 0;
  int64_t done = 0;
  // Each insertion spends from the render's budget, so a long replacement text put between
  // every character of a long text fails instead of building gigabytes.
  if (from.empty()) {
    auto chars = utf8_chars(s);
    // utf8_chars returns nothing once the budget is exhausted, which would otherwise pass for an
    // empty text.
    TRY_VOID(RenderBudget::check());
    for (const auto& c : chars) {
      if (count < 0 || done < count) {
        TRY_VOID(RenderBudget::spend_checked(to.size()));
        out += to;
        ++done;
      }
      out += c;
    }
    if (count < 0 || done < count) out += to;
    return out;
  }
  while (count < 0 || done < count) {
    size_t at = find_text(s, from, pos);
    if (at == std::string::npos) break;
    TRY_VOID(RenderBudget::spend_checked(at - pos + to.size()));
    out.append(s, pos, at - pos);
    out += to;
    pos = at + from.size();
    ++done;
  }
  out.append(s, pos, std::string::npos);
  return out;
}


namespace {

utf8proc_category_t category(char32_t cp) { return utf8proc_category(static_cast<utf8proc_int32_t>(cp)); }

// One code point in gives one code point out, so mappings that grow, such as ß to SS, cannot
// happen here.
template <class Map>
std::string map_chars(std::string_view s, Map map) {
  std::string out;
  size_t pos = 0;
  while (pos < s.size()) common::utf8_append(out, map(common::utf8_next(s, pos)));
  return out;
}

char32_t lower_of(char32_t cp) { return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))); }
char32_t upper_of(char32_t cp) { return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp))); }
char32_t title_of(char32_t cp) { return static_cast<char32_t>(utf8proc_totitle(static_cast<utf8proc_int32_t>(cp))); }

}  // namespace

bool is_lower_case(char32_t cp) { return category(cp) == UTF8PROC_CATEGORY_LL; }
bool is_upper_or_title_case(char32_t cp) {
  return category(cp) == UTF8PROC_CATEGORY_LU || category(cp) == UTF8PROC_CATEGORY_LT;
}
bool is_cased(char32_t cp) { return is_lower_case(cp) || is_upper_or_title_case(cp); }

std::string to_lower(std::string_view s) { return map_chars(s, lower_of); }
std::string to_upper(std::string_view s) { return map_chars(s, upper_of); }

std::string python_swapcase(std::string_view s) {
  return map_chars(s, [](char32_t cp) { return is_lower_case(cp) ? upper_of(cp) : is_upper_or_title_case(cp) ? lower_of(cp) : cp; });
}

// The first code point uses up the title form even if it is not a letter, so '1AB' becomes '1ab'.
std::string python_capitalize(std::string_view s) {
  bool first = true;
  return map_chars(s, [&first](char32_t cp) {
    char32_t out = first ? title_of(cp) : lower_of(cp);
    first = false;
    return out;
  });
}

// A letter is titled when the code point before it is not cased, so an apostrophe starts a new
// word: "they're" becomes "They'Re".
std::string python_title(std::string_view s) {
  bool previous_cased = false;
  return map_chars(s, [&previous_cased](char32_t cp) {
    char32_t out = previous_cased ? lower_of(cp) : title_of(cp);
    previous_cased = is_cased(cp);
    return out;
  });
}

}  // namespace tessel::jinja
