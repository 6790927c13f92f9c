/*
 * Converts an endpoint to its "host:port" text and back. Parsing checks the port strictly but
 * takes the host as it stands, without testing that it is an address.
 */
#include "halyard/phonelink/udp/peer_endpoint.h"

#include <vector>

namespace halyard {

std::string PeerEndpoint::description() const { return host + ":" + std::to_string(port); }

std::optional<PeerEndpoint> PeerEndpoint::parse(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t colon = text.find(':', start);
    const size_t end = colon == std::string_view::npos ? text.size() : colon;
    if (end > start) pieces.push_back(text.substr(start, end - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (pieces.size() != 2) return std::nullopt;
  uint32_t port = 0;
  for (const char c : pieces[1]) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so the value never exceeds 655359 and cannot wrap however long the
    // text is. Leading zeros pass: "0080" gives 80.
    if (port > 65535) return std::nullopt;
  }
  return PeerEndpoint{std::string(pieces[0]), static_cast<uint16_t>(port)};
}

}  // namespace halyard
