#include "common/utf8.h"
#include "quarry/core/text.h"
#include "quarry/extract/readers.h"
#include "read_prefix.h"

namespace quarry {
namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Leading "/" characters dropped, then the longest run of ASCII letters and digits, lower-cased.
std::string tag_name(std::string_view content) {
  size_t i = 0;
  while (i < content.size() && content[i] == '/') ++i;
  size_t end = i;
  while (end < content.size() && is_ascii_alnum(content[end])) ++end;
  std::string name(content.substr(i, end - i));
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

bool is_closing(std::string_view content) {
  size_t i = 0;
  while (i < content.size() && is_ascii_space(content[i])) ++i;
  return i < content.size() && content[i] == '/';
}

bool breaks_line(std::string_view name) {
  static constexpr std::string_view kNames[] = {"p",  "br", "tr", "li", "h1",  "h2",
                                                "h3", "h4", "h5", "h6", "div", "table"};
  for (auto n : kNames)
    if (n == name) return true;
  return false;
}

// Whether the name at `pos` (after any "/" characters) is `element`, ASCII case ignored, and
// not the start of a longer name. Reads no further than the name, so a scan stays linear.
bool names_element_at(std::string_view html, size_t pos, std::string_view element) {
  while (pos < html.size() && html[pos] == '/') ++pos;
  for (char want : element) {
    if (pos >= html.size()) return false;
    char c = html[pos++];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want) return false;
  }
  return pos >= html.size() || !is_ascii_alnum(html[pos]);
}

// Inside script or style the contents are code, where "<" is an ordinary character: only a
// closing tag of the same element ends the skip. Returns the position after that tag's ">",
// or npos when the element never closes.
size_t skip_raw_text(std::string_view html, size_t pos, std::string_view element) {
  for (;;) {
    size_t lt = html.find('<', pos);
    if (lt == std::string_view::npos) return std::string_view::npos;
    size_t i = lt + 1;
    while (i < html.size() && is_ascii_space(html[i])) ++i;
    if (i < html.size() && html[i] == '/' && names_element_at(html, i, element)) {
      size_t gt = html.find('>', i);
      return gt == std::string_view::npos ? gt : gt + 1;
    }
    pos = lt + 1;
  }
}

std::string strip_tags(std::string_view html) {
  std::string out;
  out.reserve(html.size() / 2);
  size_t pos = 0;
  while (pos < html.size()) {
    size_t lt = html.find('<', pos);
    if (lt == std::string_view::npos) {
      out.append(html.substr(pos));
      break;
    }
    out.append(html.substr(pos, lt - pos));
    size_t gt = html.find('>', lt + 1);
    if (gt == std::string_view::npos) {
      out.append(html.substr(lt));
      break;
    }
    std::string_view content = html.substr(lt + 1, gt - lt - 1);
    std::string name = tag_name(content);
    pos = gt + 1;
    if (breaks_line(name)) {
      out += '\n';
    } else if (name == "script" || name == "style") {
      const bool self_closing = !content.empty() && content.back() == '/';
      if (!is_closing(content) && !self_closing) {
        pos = skip_raw_text(html, pos, name);
        if (pos == std::string_view::npos) break;
      }
    }
  }
  return out;
}

// One character reference at text[pos] ("&..."), decoded: the six named ones quarry knows
// (&nbsp; read as a plain space) and numeric ones, decimal or hexadecimal. `used` is the length
// of the reference; 0 when there is none here, and the "&" stays as it is.
std::string_view decode_reference(std::string_view text, size_t pos, size_t& used, std::string& scratch) {
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"&nbsp;", " "}, {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}};
  used = 0;
  const std::string_view rest = text.substr(pos);
  for (const auto& [name, value] : kNamed) {
    if (rest.starts_with(name)) {
      used = name.size();
      return value;
    }
  }
  if (!rest.starts_with("&#")) return {};
  const bool hex = rest.size() > 2 && (rest[2] == 'x' || rest[2] == 'X');
  size_t i = hex ? 3 : 2;
  uint32_t cp = 0;
  const size_t first_digit = i;
  for (; i < rest.size() && i - first_digit < 8; ++i) {
    const char c = rest[i];
    int digit = c >= '0' && c <= '9' ? c - '0' : -1;
    if (hex && digit < 0) digit = c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) break;
    cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
  }
  if (i == first_digit || i >= rest.size() || rest[i] != ';') return {};
  used = i + 1;
  // As browsers do: what is no Unicode scalar value (or is NUL) reads as U+FFFD.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  scratch.clear();
  common::utf8_append(scratch, static_cast<char32_t>(cp));
  return scratch;
}

// Character references decoded in one pass, so that decoded text is never decoded again
// (&amp;lt; is "&lt;", not "<").
std::string decode_references(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::string scratch;
  size_t pos = 0;
  for (size_t amp = text.find('&'); amp != std::string_view::npos; amp = text.find('&', pos)) {
    out.append(text.substr(pos, amp - pos));
    size_t used = 0;
    const std::string_view decoded = decode_reference(text, amp, used, scratch);
    if (used == 0) {
      out += '&';
      pos = amp + 1;
    } else {
      out.append(decoded);
      pos = amp + used;
    }
  }
  out.append(text.substr(pos));
  return out;
}

std::string fold_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto add_line = [&](std::string_view line) {
    auto words = text::split_whitespace(line);
    if (words.empty()) {
      if (!out.empty() && !out.ends_with("\n\n")) out += '\n';
      return;
    }
    for (size_t i = 0; i < words.size(); ++i) {
      if (i > 0) out += ' ';
      out.append(words[i]);
    }
    out += '\n';
  };
  size_t pos = 0;
  for (;;) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      if (pos < text.size()) add_line(text.substr(pos));
      break;
    }
    std::string_view line = text.substr(pos, nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    add_line(line);
    pos = nl + 1;
  }
  return out;
}

std::string uncapped_text(std::string_view html) {
  std::string text = strip_tags(html);
  std::string folded = fold_whitespace(decode_references(text));
  return std::string(text::trim(folded));
}

}  // namespace

std::string html_to_text(std::string_view html) {
  std::string out = uncapped_text(html);
  cap_utf8(out);
  return out;
}

Result<std::string> read_html(const std::filesystem::path& path) {
  auto bytes = TRY(read_prefix(path, kHtmlReadLimitBytes));
  return html_to_text(lossy_utf8(bytes));
}

Result<ReadText> read_html_text(int fd, const std::filesystem::path& path) {
  auto bytes = TRY(read_prefix(fd, path, kHtmlReadLimitBytes + 1));
  const bool unread_rest = bytes.size() > kHtmlReadLimitBytes;
  if (unread_rest) bytes.resize(kHtmlReadLimitBytes);
  ReadText out{uncapped_text(lossy_utf8(bytes)), false};
  out.cut = cap_utf8(out.text) || unread_rest;
  return out;
}

Result<std::string> read_html(int fd, const std::filesystem::path& path) {
  auto bytes = TRY(read_prefix(fd, path, kHtmlReadLimitBytes));
  return html_to_text(lossy_utf8(bytes));
}

}  // namespace quarry
