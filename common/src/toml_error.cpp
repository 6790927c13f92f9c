/*
 * Formats a TOML error as a message with the offending source line and carets beneath it.
 */
#include "common/toml_error.h"

namespace common {

std::string format_toml_error(std::string_view source, size_t line, size_t column, size_t width,
                              std::string_view message) {
  std::string_view text;
  size_t start = 0;
  // Leaves start at the wanted line, or at npos when the source has fewer lines; the excerpt is
  // then empty.
  for (size_t n = 1; n < line && start != std::string_view::npos; ++n) {
    start = source.find('\n', start);
    if (start != std::string_view::npos) ++start;
  }
  if (start != std::string_view::npos && start <= source.size()) {
    text = source.substr(start);
    text = text.substr(0, text.find('\n'));
    if (text.ends_with('\r')) text.remove_suffix(1);
  }
  const std::string number = std::to_string(line);
  const std::string gutter(number.size(), ' ');
  std::string out = "TOML parse error at line " + number + ", column " + std::to_string(column) + "\n";
  out += gutter + " |\n";
  out += number + " | " + std::string(text) + "\n";
  // Columns count from 1: column 5 with width 3 gives four spaces and "^^^". A width of 0 still
  // draws one caret.
  out += gutter + " | " + std::string(column > 0 ? column - 1 : 0, ' ') + std::string(width > 0 ? width : 1, '^') + "\n";
  out += message;
  return out;
}

}  // namespace common
