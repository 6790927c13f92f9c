/*
 * Edits TOML by lines, so that text outside the changed values survives byte for byte. The text is
 * split into lines, a Layout marks which lines belong to a value begun earlier, and the header and
 * key searches skip those lines. Reading cuts the value out of the lines found; writing replaces
 * or inserts lines, joins them and has toml++ parse the whole result before anything reaches the
 * disk. Line indexes and the Layout hold only until the list of lines changes, so a new Layout is
 * needed after each edit.
 */
#include "common/trim.h"
#include "halyard/base/engine_config/engine_toml.h"

#include <sys/stat.h>

#include <toml++/toml.h>

#include <cstdint>
#include <system_error>

#include "common/atomic_file.h"
#include "common/read_file.h"
#include "common/toml_string.h"
#include "common/utf8.h"
#include "halyard/base/foundation/log.h"

namespace halyard {
namespace {

using Lines = std::vector<std::string>;

// A final line feed yields a last empty line: "a\n" gives "a" and "". That lets joinLines restore
// the text exactly. Empty text gives no lines at all, so a section added to an empty file starts
// on its first line.
Lines splitLines(std::string_view text) {
  Lines lines;
  if (text.empty()) return lines;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// The range includes last, and no line feed is added after it.
std::string joinLines(const Lines& lines, size_t first, size_t last) {
  std::string text;
  for (size_t i = first; i <= last && i < lines.size(); ++i) {
    if (i > first) text += '\n';
    text += lines[i];
  }
  return text;
}

// The last line of the value that starts at lines[first][column]: the same line unless an
// array, an inline table or a multi-line string is still open at its end. A value that never
// closes is taken as its first line alone.
size_t valueEnd(const Lines& lines, size_t first, size_t column) {
  // Square and curly brackets share one count, which carries over from line to line.
  int depth = 0;
  enum class In { nothing, basic, literal, multiBasic, multiLiteral } in = In::nothing;
  for (size_t line = first; line < lines.size(); ++line) {
    const std::string& text = lines[line];
    for (size_t k = line == first ? column : 0; k < text.size(); ++k) {
      const char c = text[k];
      // True when three equal quotes start at this position; for a character that is not a quote
      // the comparison simply fails.
      const bool triple = text.compare(k, 3, c == '"' ? "\"\"\"" : "'''") == 0;
      switch (in) {
        case In::basic:
        case In::multiBasic:
          // Skips the escaped character, so that \" does not close the string. The literal kinds
          // below have no escapes and need no such step.
          if (c == '\\') ++k;
          else if (c == '"' && (in == In::basic || triple)) {
            if (triple) k += 2;
            in = In::nothing;
          }
          continue;
        case In::literal:
        case In::multiLiteral:
          if (c == '\'' && (in == In::literal || triple)) {
            if (triple) k += 2;
            in = In::nothing;
          }
          continue;
        case In::nothing: break;
      }
      // Leaves the character loop, not just the switch, so brackets and quotes in a comment don't
      // count: in `[ # see ]` the array stays open.
      if (c == '#') break;
      if (c == '"' || c == '\'') {
        in = triple ? (c == '"' ? In::multiBasic : In::multiLiteral) : (c == '"' ? In::basic : In::literal);
        if (triple) k += 2;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        --depth;
      }
    }
    if (in == In::basic || in == In::literal) in = In::nothing;  // these never span lines
    if (depth <= 0 && in == In::nothing) return line;
  }
  return first;
}

// Where each line stands: the last line of the value a key line starts, and which lines lie
// inside such a value (and so are neither headers nor keys).
struct Layout {
  // Meaningful only for lines not marked inside; the others keep the initial 0.
  std::vector<size_t> end;
  std::vector<bool> inside;

  explicit Layout(const Lines& lines) : end(lines.size()), inside(lines.size(), false) {
    for (size_t i = 0; i < lines.size();) {
      end[i] = i;
      const std::string_view t = common::trim(lines[i], " \t\r");
      const size_t eq = lines[i].find('=');
      // Blank lines, comments, headers and lines without "=" end where they begin and open no
      // value.
      if (t.empty() || t.front() == '#' || t.front() == '[' || eq == std::string::npos) {
        ++i;
        continue;
      }
      end[i] = valueEnd(lines, i, eq + 1);
      // With "matrix = [", "[1, 2]," and "]", the last two lines are marked, so "[1, 2]," is not
      // mistaken for a header.
      for (size_t j = i + 1; j <= end[i]; ++j) inside[j] = true;
      i = end[i] + 1;
    }
  }
};

// Also true for an array-of-tables header, "[[name]]", which ends a section just the same.
bool startsTable(std::string_view line) { return common::trim(line, " \t\r").starts_with('['); }

bool isKeyLineOf(std::string_view line, std::string_view key) {
  const std::string_view t = common::trim(line, " \t\r");
  // The size check keeps t[key.size()] in range. The character after the key then has to be a
  // separator, so "model_name" does not pass for "model".
  if (!t.starts_with(key) || t.size() == key.size()) return false;
  const char next = t[key.size()];
  return (next == ' ' || next == '\t' || next == '=') && t.find('=') != std::string_view::npos;
}

std::optional<size_t> findHeader(const Lines& lines, const Layout& layout, std::string_view section) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (!layout.inside[i] && common::is_toml_table_header(lines[i], section)) return i;
  return std::nullopt;
}

// One past the section's last line, which is the number of lines when no further header follows.
size_t sectionEnd(const Lines& lines, const Layout& layout, size_t header) {
  for (size_t i = header + 1; i < lines.size(); ++i)
    if (!layout.inside[i] && startsTable(lines[i])) return i;
  return lines.size();
}

std::optional<size_t> findKey(const Lines& lines, const Layout& layout, size_t from, size_t to, std::string_view key) {
  for (size_t i = from; i < to; ++i)
    if (!layout.inside[i] && isKeyLineOf(lines[i], key)) return i;
  return std::nullopt;
}

std::optional<std::string> readUtf8(const std::filesystem::path& file) {
  auto text = common::read_whole_file(file);
  if (!text.ok() || !common::is_valid_utf8(*text)) return std::nullopt;
  return std::move(text).value();
}

void logNotUpdated(const std::filesystem::path& file, const std::string& reason) {
  logError(LogCategory::general, "could not update " + file.string() + ": " + reason);
}

// Reads a TOML basic or literal string starting at text[at] (the opening quote); advances `at`
// past the closing quote. Escapes that TOML does not know are kept as written.
std::string readString(std::string_view text, size_t& at) {
  const char quote = text[at];
  const bool multi = text.compare(at, 3, quote == '"' ? "\"\"\"" : "'''") == 0;
  at += multi ? 3 : 1;
  std::string out;
  while (at < text.size()) {
    const char c = text[at];
    // In a multi-line string a lone quote is ordinary text; only three in a row close it.
    if (c == quote && (!multi || text.compare(at, 3, quote == '"' ? "\"\"\"" : "'''") == 0)) {
      at += multi ? 3 : 1;
      return out;
    }
    // An unclosed one-line string ends at the line feed, which is left unread so the caller
    // carries on from there.
    if (c == '\n' && !multi) return out;
    // In a literal string the backslash is an ordinary character, so '\n' stays two characters.
    if (c != '\\' || quote == '\'') {
      out += c;
      ++at;
      continue;
    }
    const char e = at + 1 < text.size() ? text[at + 1] : '\0';
    at += 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case 'e': out += '\x1b'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'u':
      case 'U': {
        const size_t digits = e == 'u' ? 4 : 8;
        uint32_t cp = 0;
        bool ok = at + digits <= text.size();
        for (size_t d = 0; ok && d < digits; ++d) {
          const char h = text[at + d];
          const int v = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
          ok = v >= 0;
          cp = cp * 16 + static_cast<uint32_t>(v);
        }
        if (ok) {
          common::utf8_append(out, cp);
          at += digits;
        } else {
          // The position still stands on the first digit, so whatever follows is read as plain
          // text.
          out += '\\';
          out += e;
        }
        break;
      }
      default:
        if (multi && (e == '\n' || e == ' ' || e == '\t' || e == '\r')) {
          // A line-ending backslash drops the line break and the white space after it.
          while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) ++at;
        } else {
          out += '\\';
          out += e;
        }
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> EngineTOML::value(const std::filesystem::path& file, std::string_view section,
                                             std::string_view key) {
  const auto text = readUtf8(file);
  if (!text) return std::nullopt;
  const Lines lines = splitLines(*text);
  const Layout layout(lines);
  const auto header = findHeader(lines, layout, section);
  if (!header) return std::nullopt;
  const auto line = findKey(lines, layout, *header + 1, sectionEnd(lines, layout, *header), key);
  if (!line) return std::nullopt;
  const std::string whole = joinLines(lines, *line, layout.end[*line]);
  // findKey accepts only lines with "=", so the search can't fail. A carriage return at the end of
  // the value is trimmed as well.
  return std::string(common::trim(std::string_view(whole).substr(whole.find('=') + 1), " \t\r"));
}

// Works on value text without checking its shape: brackets, commas and bare words are stepped
// over, nested arrays come out as one flat list, and quotes inside comments are ignored.
std::vector<std::string> EngineTOML::stringsIn(std::string_view text) {
  std::vector<std::string> strings;
  for (size_t at = 0; at < text.size();) {
    const char c = text[at];
    if (c == '#') {
      while (at < text.size() && text[at] != '\n') ++at;
    } else if (c == '"' || c == '\'') {
      // Moves `at` forward by at least the opening quote, so the loop makes progress even on an
      // unclosed string.
      strings.push_back(readString(text, at));
    } else {
      ++at;
    }
  }
  return strings;
}

std::vector<std::string> EngineTOML::stringArray(const std::filesystem::path& file, std::string_view section,
                                                 std::string_view key) {
  const auto text = value(file, section, key);
  return text ? stringsIn(*text) : std::vector<std::string>{};
}

std::string EngineTOML::basicString(std::string_view text) { return common::toml_basic_string(text); }

std::string EngineTOML::arrayLiteral(const std::vector<std::string>& strings) {
  std::string out = "[";
  for (size_t i = 0; i < strings.size(); ++i) {
    if (i > 0) out += ", ";
    out += basicString(strings[i]);
  }
  out += ']';
  return out;
}

std::optional<std::string> EngineTOML::setText(std::string_view text, std::string_view section, const Pairs& pairs,
                                               std::string* why) {
  Lines lines = splitLines(text);
  auto header = findHeader(lines, Layout(lines), section);
  if (!header) {
    // Text ending in a line feed already has an empty last line. "a" and "a\n" therefore both
    // become "a", an empty line and the header.
    if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
    lines.push_back("[" + std::string(section) + "]");
    header = lines.size() - 1;
  }
  for (const auto& [key, value] : pairs) {
    // Rebuilt for each pair because the edit before it may have shifted the lines. The header's
    // own index stays valid, since the edits happen below it.
    const Layout layout(lines);
    std::string line = key + " = " + value;
    if (auto at = findKey(lines, layout, *header + 1, sectionEnd(lines, layout, *header), key)) {
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*at + 1),
                  lines.begin() + static_cast<std::ptrdiff_t>(layout.end[*at] + 1));
      lines[*at] = std::move(line);
    } else {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*header + 1), std::move(line));
    }
  }
  std::string result = lines.empty() ? std::string() : joinLines(lines, 0, lines.size() - 1);
  // Parses the whole text, not just the new lines, so a fault elsewhere in the file, such as a
  // repeated section, also refuses the change.
  try {
    (void)toml::parse(result);
  } catch (const toml::parse_error& error) {
    if (why) {
      *why = std::string(error.description()) + " at line " + std::to_string(error.source().begin.line);
    }
    return std::nullopt;
  }
  return result;
}

bool EngineTOML::set(const std::filesystem::path& file, std::string_view section, const Pairs& pairs) {
  struct stat st{};
  const bool exists = ::stat(file.c_str(), &st) == 0;
  std::string text;
  if (exists) {
    auto read = common::read_whole_file(file);
    if (!read.ok()) {
      logNotUpdated(file, read.error().message());
      return false;
    }
    if (!common::is_valid_utf8(*read)) {
      logNotUpdated(file, "the file is not UTF-8 text; it was left as it is");
      return false;
    }
    text = std::move(read).value();
  }
  std::string why;
  const auto updated = setText(text, section, pairs, &why);
  if (!updated) {
    logNotUpdated(file, "the change would not leave valid TOML (" + why + "); the file was left as it is");
    return false;
  }
  // The error code is not looked at here: if the folder can't be made, the write below fails and
  // logs the reason.
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  common::AtomicWriteOptions options;
  // The mask strips the file type from st_mode and keeps the permission bits.
  options.mode = exists ? (st.st_mode & 07777) : 0600;
  auto written = common::write_file_atomic(file, *updated, options);
  if (!written.ok()) {
    logNotUpdated(file, written.error().text(file));
    return false;
  }
  return true;
}

}  // namespace halyard
