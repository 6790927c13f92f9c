#include "halyard/tools/web/page_text.h"

#include <array>
#include <charconv>

#include "common/utf8.h"

namespace halyard::WebSearch {

namespace {

bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Equal names, compared a byte at a time: they are a few letters long, shorter than a call to
// the library's comparison costs.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

bool isBlockTag(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kBlock = {"p",  "br", "div", "tr", "li", "h1",
                                                              "h2", "h3", "h4",  "h5", "h6", "table"};
  for (auto tag : kBlock) {
    if (sameName(name, tag)) return true;
  }
  return false;
}

// The element whose content is skipped that `name` names (a view of a constant), or empty.
std::string_view skippedElement(std::string_view name) {
  static constexpr std::array<std::string_view, 4> kSkipped = {"script", "style", "noscript", "svg"};
  for (auto element : kSkipped) {
    if (sameName(name, element)) return element;
  }
  return {};
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// White space that does not break a line, as trimmed from the ends of each line.
size_t blankLengthAt(std::string_view text, size_t at) {
  unsigned char c = static_cast<unsigned char>(text[at]);
  if (c == ' ' || c == '\t') return 1;
  if (c < 0x80) return 0;
  size_t length = common::utf8_sequence_length(text, at);
  if (length == 0) return 0;
  size_t next = at;
  char32_t cp = common::utf8_next(text, next);
  bool blank = cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F || cp == 0x205F ||
               cp == 0x3000;
  return blank ? length : 0;
}

std::string_view trimBlanks(std::string_view line) {
  size_t start = 0;
  while (start < line.size()) {
    size_t n = blankLengthAt(line, start);
    if (n == 0) break;
    start += n;
  }
  line.remove_prefix(start);
  // From the end, a character at a time. Every byte that is not a continuation byte starts a
  // character of its own, well-formed or not, so the last character is found by looking back
  // for one; bytes a well-formed character does not account for are characters that are not
  // blank.
  size_t end = line.size();
  while (end > 0) {
    const auto last = static_cast<unsigned char>(line[end - 1]);
    if (last == ' ' || last == '\t') {
      --end;
      continue;
    }
    if (last < 0x80) break;
    const size_t lead = common::utf8_char_start(line, end - 1, end > 4 ? end - 4 : 0);
    if (common::utf8_sequence_length(line, lead) != end - lead || blankLengthAt(line, lead) == 0) break;
    end = lead;
  }
  return line.substr(0, end);
}

bool isLineBreakOrBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string stripTags(std::string_view html) {
  std::string out;
  out.reserve(html.size() / 2);
  std::string_view skipping;  // the skipped element whose closing tag is awaited
  size_t at = 0;
  while (true) {
    size_t open = html.find('<', at);
    if (open == std::string_view::npos) {
      if (skipping.empty()) out.append(html.substr(at));
      break;
    }
    if (skipping.empty()) out.append(html.substr(at, open - at));
    size_t close = html.find('>', open + 1);
    if (close == std::string_view::npos) {
      if (skipping.empty()) out.append(html.substr(open));
      break;
    }
    std::string_view body = html.substr(open + 1, close - open - 1);
    bool closing = !body.empty() && body.front() == '/';
    size_t nameStart = 0;
    while (nameStart < body.size() && body[nameStart] == '/') ++nameStart;
    size_t nameEnd = nameStart;
    while (nameEnd < body.size() && isAsciiAlnum(body[nameEnd])) ++nameEnd;
    // Lower-cased in place of a copy: no element looked for has a name longer than eight
    // letters, so a longer name stays empty and matches none of them.
    char lowered[8];
    std::string_view name;
    if (nameEnd - nameStart <= sizeof lowered) {
      for (size_t i = nameStart; i < nameEnd; ++i) {
        const char c = body[i];
        lowered[i - nameStart] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      }
      name = std::string_view(lowered, nameEnd - nameStart);
    }
    if (!skipping.empty()) {
      if (closing && sameName(name, skipping)) skipping = {};
    } else if (std::string_view element = skippedElement(name);
               !element.empty() && !closing && !(body.size() > 0 && body.back() == '/')) {
      skipping = element;
    } else if (isBlockTag(name)) {
      out += '\n';
    }
    at = close + 1;
  }
  return out;
}

namespace {

struct NamedReference {
  std::string_view name;  // from the "&" to the ";"
  std::string_view text;
};

// Applied one after another over the whole text, in this order.
constexpr NamedReference kNamed[] = {{"&nbsp;", " "},  {"&amp;", "&"},   {"&lt;", "<"},    {"&gt;", ">"},
                                     {"&quot;", "\""}, {"&#39;", "'"},   {"&#x27;", "'"},  {"&apos;", "'"},
                                     {"&mdash;", "—"}, {"&ndash;", "–"}, {"&hellip;", "…"}};
constexpr size_t kAmpersand = 1;

// The named reference that "&" followed by text[at...] spells, looked for from row `first` on.
const NamedReference* namedAt(std::string_view text, size_t at, size_t first) {
  for (size_t row = first; row < std::size(kNamed); ++row) {
    const std::string_view rest = kNamed[row].name.substr(1);
    if (at < text.size() && text[at] == rest[0] && text.substr(at, rest.size()) == rest) return &kNamed[row];
  }
  return nullptr;
}

// A numeric reference whose "#" stands at text[at] (its "&" just before it, or made by "&amp;"):
// appends what it decodes to, or the reference as written when the number is out of range, and
// returns where it ends; npos, appending nothing, when no digits and ";" follow.
size_t numericAt(std::string_view s, size_t at, std::string& out) {
  size_t digitsStart = at + 1;
  const bool hex = digitsStart < s.size() && s[digitsStart] == 'x';
  if (hex) ++digitsStart;
  size_t digitsEnd = digitsStart;
  while (digitsEnd < s.size() && isHex(s[digitsEnd])) ++digitsEnd;
  if (digitsEnd == digitsStart || digitsEnd >= s.size() || s[digitsEnd] != ';') return std::string_view::npos;
  uint32_t value = 0;
  auto [end, error] = std::from_chars(s.data() + digitsStart, s.data() + digitsEnd, value, hex ? 16 : 10);
  const bool read = error == std::errc() && end == s.data() + digitsEnd;
  if (read && value < 0x110000 && !(value >= 0xD800 && value <= 0xDFFF)) {
    common::utf8_append(out, value);
  } else {
    out += '&';
    out.append(s.substr(at, digitsEnd + 1 - at));
  }
  return digitsEnd + 1;
}

}  // namespace

// One pass that gives what the named replacements, one after another, and then the numeric
// ones would give: only the "&" that "&amp;" leaves behind can start a new reference, and then
// only one of a later row or a numeric one.
std::string decodeEntities(std::string_view text) {
  size_t amp = text.find('&');
  if (amp == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t done = 0;
  for (; amp != std::string_view::npos; amp = text.find('&', done)) {
    out.append(text, done, amp - done);
    const NamedReference* named = namedAt(text, amp + 1, 0);
    size_t after = named ? amp + named->name.size() : amp + 1;
    size_t hash = amp + 1;  // where a numeric reference would continue
    if (named == &kNamed[kAmpersand]) {
      named = namedAt(text, after, kAmpersand + 1);
      hash = after;
      after = named ? after + named->name.size() - 1 : after;
    }
    if (named) {
      out.append(named->text);
      done = after;
      continue;
    }
    const size_t numericEnd =
        hash < text.size() && text[hash] == '#' ? numericAt(text, hash, out) : std::string_view::npos;
    if (numericEnd != std::string_view::npos) {
      done = numericEnd;
    } else {
      out += '&';
      done = hash;
    }
  }
  out.append(text.substr(done));
  return out;
}

std::string decodeNumericEntities(std::string_view s) {
  size_t at = s.find("&#");
  if (at == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t done = 0;
  for (; at != std::string_view::npos; at = s.find("&#", done)) {
    out.append(s.substr(done, at - done));
    const size_t end = numericAt(s, at + 1, out);
    if (end != std::string_view::npos) {
      done = end;
    } else {
      out.append("&#");
      done = at + 2;
    }
  }
  out.append(s.substr(done));
  return out;
}

std::string tidyLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  while (start <= text.size()) {
    // A line feed right after a carriage return belongs to it and splits nothing.
    size_t end = start;
    while (true) {
      end = text.find('\n', end);
      if (end == std::string_view::npos || end == 0 || text[end - 1] != '\r') break;
      ++end;
    }
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trimBlanks(text.substr(start, end - start));
    if (!line.empty()) {
      if (!out.empty()) out += '\n';
      out.append(line);
    }
    start = end + 1;
  }
  size_t first = 0;
  while (first < out.size() && isLineBreakOrBlank(out[first])) ++first;
  size_t last = out.size();
  while (last > first && isLineBreakOrBlank(out[last - 1])) --last;
  out.resize(last);
  out.erase(0, first);
  return out;
}

std::string humanDuration(std::string_view iso) {
  std::string original(iso);
  if (iso.size() < 2 || (iso[0] != 'P' && iso[0] != 'p') || (iso[1] != 'T' && iso[1] != 't')) return original;
  std::string digits;
  long hours = 0;
  long minutes = 0;
  for (char c : iso.substr(2)) {
    if (c >= '0' && c <= '9') {
      digits += c;
      continue;
    }
    long number = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc() || end != digits.data() + digits.size()) number = 0;
    digits.clear();
    if (c == 'H' || c == 'h') {
      hours = number;
    } else if (c == 'M' || c == 'm') {
      minutes = number;
    } else {
      return original;
    }
  }
  if (!digits.empty() || (hours < 1 && minutes < 1)) return original;
  std::string out;
  if (hours >= 1) out = std::to_string(hours) + (hours == 1 ? " hour" : " hours");
  if (minutes >= 1) {
    if (!out.empty()) out += ' ';
    out += std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
  }
  return out;
}

}  // namespace halyard::WebSearch
