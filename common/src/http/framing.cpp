/*
 * Finds where a request head ends and works out from its header lines how the body is delimited.
 * find_head_end is run on a growing buffer until the blank line shows up; parse_framing then takes
 * exactly that prefix and refuses heads whose framing could be read in two ways. header_lines
 * walks the same lines again without those checks. The functions keep no state, and the text they
 * view belongs to the caller.
 */
#include "common/trim.h"
#include "framing.h"

#include <strings.h>

#include <string>

namespace common::http {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<size_t> parse_length(std::string_view text) {
  // Eighteen digits are at most 999999999999999999, which fits a 64-bit size_t, so the
  // multiplication below cannot wrap. "007" gives 7.
  if (text.empty() || text.size() > 18) return std::nullopt;
  size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  return value;
}

}  // namespace

std::optional<size_t> find_head_end(std::string_view buffer, size_t scan_from) {
  // The terminator may be split between reads: if 10 bytes were scanned and ended in \r\n\r, the
  // search restarts at 7 and matches once the last \n arrives.
  scan_from = scan_from >= 3 ? scan_from - 3 : 0;
  auto at = buffer.find("\r\n\r\n", scan_from);
  if (at == std::string_view::npos) return std::nullopt;
  return at + 4;
}

std::optional<Framing> parse_framing(std::string_view head) {
  Framing framing;
  framing.head_size = head.size();
  auto first_end = head.find("\r\n");
  if (first_end == std::string_view::npos) return std::nullopt;
  std::optional<size_t> length;
  bool chunked = false;
  bool transfer_encoding = false;
  size_t pos = first_end + 2;
  while (pos < head.size()) {
    auto eol = head.find("\r\n", pos);
    if (eol == std::string_view::npos) break;
    std::string_view line = head.substr(pos, eol - pos);
    pos = eol + 2;
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') return std::nullopt;  // obsolete line folding
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the library refuses the head itself
    std::string_view name = line.substr(0, colon);
    // "Content-Length : 5" would slip past the name comparisons below, while another parser might
    // still honour it.
    if (name.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
    std::string_view value = common::trim(line.substr(colon + 1), common::kSpacesAndTabs);
    if (iequals(name, "Content-Length")) {
      auto parsed = parse_length(value);
      if (!parsed || (length && *length != *parsed)) return std::nullopt;
      length = parsed;
    } else if (iequals(name, "Transfer-Encoding")) {
      // A second Transfer-Encoding is refused even if it also says "chunked", and so is a list
      // such as "gzip, chunked".
      if (transfer_encoding || !iequals(value, "chunked")) return std::nullopt;
      transfer_encoding = chunked = true;
    } else if (iequals(name, "Expect")) {
      framing.expect_continue = value == "100-continue";
    }
  }
  if (chunked && length) return std::nullopt;
  if (chunked) {
    framing.body = Framing::Body::Chunked;
  } else if (length) {
    framing.body = Framing::Body::Length;
    framing.content_length = *length;
  }
  return framing;
}

std::vector<std::pair<std::string, std::string>> header_lines(std::string_view head) {
  std::vector<std::pair<std::string, std::string>> out;
  auto first_end = head.find("\r\n");
  if (first_end == std::string_view::npos) return out;
  size_t pos = first_end + 2;
  while (pos < head.size()) {
    auto eol = head.find("\r\n", pos);
    if (eol == std::string_view::npos || eol == pos) break;
    std::string_view line = head.substr(pos, eol - pos);
    pos = eol + 2;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.emplace_back(std::string(line.substr(0, colon)), std::string(common::trim(line.substr(colon + 1), common::kSpacesAndTabs)));
  }
  return out;
}

}  // namespace common::http
