/*
 * Quotes text as a TOML basic string and recognizes the header line of a given table.
 */
#include "common/toml_string.h"

#include "common/trim.h"

#include <cstdio>

namespace common {

std::string toml_basic_string(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04X", c);
          out += escaped;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// Ignores blanks around and inside the brackets and allows a trailing comment: "[ server ] # main"
// matches "server". "[[server]]" is an array of tables and doesn't.
bool is_toml_table_header(std::string_view line, std::string_view name) {
  const std::string_view t = trim(line, " \t\r");
  if (!t.starts_with('[') || t.starts_with("[[")) return false;
  const size_t close = t.find(']');
  if (close == std::string_view::npos) return false;
  const std::string_view rest = trim(t.substr(close + 1), " \t\r");
  return (rest.empty() || rest.front() == '#') && trim(t.substr(1, close - 1), " \t\r") == name;
}

}  // namespace common
