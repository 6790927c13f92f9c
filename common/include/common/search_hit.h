#pragma once
// The header line of one hit in the document search tool's answer. quarry writes it above the
// hit's text; an agent reads it back for the citations under its answer. One definition for
// both, so the two cannot drift apart:
//
//   [chunk <id> | doc <id>] <path>[ (<type>)][ p<first>[-<last>]]
//
// Read from its end, so that a path holding " (" stays whole and a hit without a type counts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

struct SearchHitHeader {
  std::string path;
  std::optional<std::string> type;   // the parenthesised text, possibly empty
  std::optional<std::string> pages;  // "p3" or "p3-5"
};

// " p3", " p3-5", or nothing without both pages.
std::string search_hit_pages(std::optional<int64_t> first, std::optional<int64_t> last);

// The header line, without its line break.
std::string format_search_hit_header(int64_t chunk_id, int64_t document_id, std::string_view path,
                                     const std::optional<std::string>& type, std::optional<int64_t> first_page,
                                     std::optional<int64_t> last_page);

// The header a line holds; nothing for a line that is not one.
std::optional<SearchHitHeader> parse_search_hit_header(std::string_view line);

}  // namespace common
