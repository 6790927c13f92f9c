// The loopback test for endpoints that receive document text. The host is read from the URL's
// authority the way an HTTP client reads it: user information up to the last "@" is not the
// host, and anything unusual in the authority makes the URL non-loopback.

#include <cctype>

#include "quarry/embed/embedder.h"

namespace quarry {
namespace {

bool is_ipv4_loopback(std::string_view host) {
  // Exactly four decimal parts of 0-255, the first "127".
  int parts = 0;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    std::string_view part = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    if (parts == 0 && part != "127") return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

}  // namespace

bool is_loopback_url(std::string_view url) {
  std::string_view rest = url;
  if (size_t slashes = url.find("//"); slashes != std::string_view::npos) rest = url.substr(slashes + 2);
  // The authority ends at the path, query or fragment.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  for (char c : authority) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '\\' || c == '%') return false;
  }
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);

  std::string_view host;
  std::string_view after;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    after = authority.substr(close + 1);
    if (host != "::1") return false;
  } else {
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    after = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    if (host != "localhost" && !is_ipv4_loopback(host)) return false;
  }
  // Only an optional ":port" may follow the host.
  if (after.empty()) return true;
  if (after[0] != ':') return false;
  for (char c : after.substr(1)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace quarry
