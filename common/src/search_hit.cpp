/*
 * Writes the one-line header of a search hit, such as "[chunk 12 | doc 3] a.pdf (pdf) p4-6", and
 * reads the path, type and pages back from it. The parser takes the optional parts off the right
 * end, pages first and then type, and what remains is the path, which may hold spaces.
 */
#include "common/search_hit.h"

#include <cctype>

#include "common/trim.h"

namespace common {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// "p" and digits, optionally "-" and digits.
bool is_page_range(std::string_view word) {
  if (word.size() < 2 || word.front() != 'p') return false;
  size_t at = 1;
  // Moves at past a run of digits and tells whether there was at least one, so "p" and "p4-" are
  // refused.
  auto digits = [&] {
    const size_t start = at;
    while (at < word.size() && std::isdigit(static_cast<unsigned char>(word[at]))) ++at;
    return at > start;
  };
  if (!digits()) return false;
  if (at == word.size()) return true;
  if (word[at] != '-') return false;
  ++at;
  return digits() && at == word.size();
}

}  // namespace

// The leading space belongs to the result, so it can be appended as it is; a missing end gives an
// empty string.
std::string search_hit_pages(std::optional<int64_t> first, std::optional<int64_t> last) {
  if (!first || !last) return "";
  if (*first == *last) return " p" + std::to_string(*first);
  return " p" + std::to_string(*first) + "-" + std::to_string(*last);
}

std::string format_search_hit_header(int64_t chunk_id, int64_t document_id, std::string_view path,
                                     const std::optional<std::string>& type, std::optional<int64_t> first_page,
                                     std::optional<int64_t> last_page) {
  std::string out = "[chunk " + std::to_string(chunk_id) + " | doc " + std::to_string(document_id) + "] ";
  out += path;
  if (type) out += " (" + *type + ")";
  out += search_hit_pages(first_page, last_page);
  return out;
}

// Checks the opening "[chunk" and the bracket's end, but does not read the two ids.
std::optional<SearchHitHeader> parse_search_hit_header(std::string_view line) {
  if (!line.starts_with("[chunk")) return std::nullopt;
  const size_t close = line.find(']');
  if (close == std::string_view::npos || close + 1 >= line.size() || !is_blank(line[close + 1])) return std::nullopt;
  std::string_view rest = common::trim(line.substr(close + 1));
  SearchHitHeader header;
  if (const size_t space = rest.find_last_of(" \t");
      space != std::string_view::npos && is_page_range(rest.substr(space + 1))) {
    header.pages = std::string(rest.substr(space + 1));
    rest = common::trim(rest.substr(0, space));
  }
  if (rest.ends_with(')')) {
    const size_t open = rest.rfind(" (");
    if (open != std::string_view::npos) {
      // The length leaves out " (" and ")": in "a (pdf)" open is 1, so three characters are taken
      // from 3. As rfind picks the last " (", "a (1).pdf (pdf)" keeps "a (1).pdf" as its path.
      header.type = std::string(rest.substr(open + 2, rest.size() - open - 3));
      rest = common::trim(rest.substr(0, open));
    }
  }
  if (rest.empty()) return std::nullopt;
  header.path = std::string(rest);
  return header;
}

}  // namespace common
