/*
 * Reads a multipart/form-data body in one forward pass. form_boundary takes the boundary from the
 * Content-Type; parse_form_parts then goes from delimiter to delimiter, with read_headers taking
 * the lines between a delimiter and the content. header_parameters serves both the Content-Type
 * and the Content-Disposition values. The contents are views, so the body must outlive the parts
 * and stay unchanged.
 */
#include "common/trim.h"
#include "tessel/server/audio/multipart.h"

#include <algorithm>
#include <cctype>

namespace tessel::server::audio {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
  // from 0x80 up are where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

struct Parameter {
  std::string key;  // lowercased
  std::string value;
};

// The parameters after the first ';' of a header value; quoted values lose their quotes and
// backslash escapes.
std::vector<Parameter> header_parameters(std::string_view value) {
  std::vector<Parameter> out;
  size_t at = value.find(';');
  while (at != std::string_view::npos && at < value.size()) {
    ++at;
    while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) ++at;
    const size_t eq = value.find_first_of("=;", at);
    // A piece without '=' is skipped: in "form-data; x; name=a" the search stops at the ';' after
    // x, and the loop goes on from there.
    if (eq == std::string_view::npos || value[eq] == ';') {
      at = eq;
      continue;
    }
    Parameter p{lower(common::trim(value.substr(at, eq - at), common::kSpacesAndTabs)), {}};
    at = eq + 1;
    while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) ++at;
    if (at < value.size() && value[at] == '"') {
      // A ';' inside quotes belongs to the value, and "a\"b" gives a"b. Without a closing quote
      // the value runs to the end of the text.
      for (++at; at < value.size() && value[at] != '"'; ++at) {
        if (value[at] == '\\' && at + 1 < value.size()) ++at;
        p.value += value[at];
      }
      at = value.find(';', at);
    } else {
      const size_t end = value.find(';', at);
      p.value = std::string(common::trim(value.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at), common::kSpacesAndTabs));
      at = end;
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Reads one part's header block [at, end of its blank line); false when it has no end.
bool read_headers(std::string_view body, size_t& at, FormPart& part) {
  while (true) {
    const size_t eol = body.find("\r\n", at);
    if (eol == std::string_view::npos) return false;
    const std::string_view line = body.substr(at, eol - at);
    // Moved past the line end before the blank-line test, so on success at stands on the first
    // byte of the content.
    at = eol + 2;
    if (line.empty()) return true;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (lower(common::trim(line.substr(0, colon), common::kSpacesAndTabs)) != "content-disposition") continue;
    for (const Parameter& p : header_parameters(line.substr(colon + 1))) {
      if (p.key == "name") part.name = p.value;
      if (p.key == "filename") part.filename = p.value;
    }
  }
}

}  // namespace

std::optional<std::string> form_boundary(std::string_view content_type) {
  const size_t semi = content_type.find(';');
  // Without a ';' semi is npos and substr takes the whole value; the type may then match, but no
  // boundary is found.
  if (lower(common::trim(content_type.substr(0, semi), common::kSpacesAndTabs)) != "multipart/form-data") return std::nullopt;
  for (const Parameter& p : header_parameters(content_type))
    if (p.key == "boundary") {
      if (p.value.empty() || p.value.size() > 70) return std::nullopt;
      return p.value;
    }
  return std::nullopt;
}

std::optional<std::vector<FormPart>> parse_form_parts(std::string_view body, std::string_view boundary) {
  const std::string delimiter = "--" + std::string(boundary);
  // The line break before a delimiter is part of it, not of the content: "abc\r\n--X" gives "abc".
  const std::string inner = "\r\n" + delimiter;
  // The first delimiter opens the body or a line after a preamble.
  size_t at;
  if (body.starts_with(delimiter)) {
    at = delimiter.size();
  } else {
    const size_t found = body.find(inner);
    if (found == std::string_view::npos) return std::nullopt;
    at = found + inner.size();
  }
  std::vector<FormPart> parts;
  while (true) {
    // at stands just behind a delimiter, where "--" marks the closing one; what follows that is
    // not read. At the very end of the body substr gives an empty view, and the body is refused
    // below as cut short.
    if (body.substr(at, 2) == "--") return parts;
    while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) ++at;
    if (body.substr(at, 2) != "\r\n") return std::nullopt;
    at += 2;
    FormPart part;
    if (!read_headers(body, at, part)) return std::nullopt;
    // The blank line's own break is already consumed, so an empty part needs one more before the
    // delimiter; end then equals at.
    const size_t end = body.find(inner, at);
    if (end == std::string_view::npos) return std::nullopt;
    part.content = body.substr(at, end - at);
    parts.push_back(std::move(part));
    at = end + inner.size();
  }
}

}  // namespace tessel::server::audio
