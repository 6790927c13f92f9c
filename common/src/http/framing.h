#pragma once
// How a request head says its body is framed. Checked before the HTTP library reads the head,
// so that the two never disagree about where a body ends: anything ambiguous is refused.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::http {

struct Framing {
  enum class Body { None, Length, Chunked };
  size_t head_size = 0;  // bytes up to and including the blank line
  Body body = Body::None;
  size_t content_length = 0;
  bool expect_continue = false;
};

// The offset just past the blank line that ends the head, or nullopt while it is incomplete.
std::optional<size_t> find_head_end(std::string_view buffer, size_t scan_from = 0);

// Reads the framing of a complete head (which ends at head_size). nullopt when the framing is
// malformed or ambiguous: a Content-Length that is not digits, two that differ, a
// Transfer-Encoding other than "chunked", both headers at once, or a folded header line.
std::optional<Framing> parse_framing(std::string_view head);

// The header lines of a head that parse_framing accepted, in order: names as sent, values
// without surrounding blanks (an empty value stays). Lines without a colon are left out.
std::vector<std::pair<std::string, std::string>> header_lines(std::string_view head);

}  // namespace common::http
