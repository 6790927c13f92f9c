#pragma once
// An IPv4 endpoint as the punch code passes it around: dotted-decimal host text and a port in
// host order. Its text form "host:port" is what log lines and published candidates carry.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halyard {

struct PeerEndpoint {
  std::string host;
  uint16_t port = 0;

  bool operator==(const PeerEndpoint&) const = default;

  // "10.0.0.2:53011": the host, a colon and the port in decimal.
  std::string description() const;

  // Splits at ':' dropping empty pieces; exactly two pieces, the second a decimal number from 0
  // to 65535 with nothing around it. Bracketed or bare IPv6 forms never parse.
  static std::optional<PeerEndpoint> parse(std::string_view text);
};

}  // namespace halyard

template <>
struct std::hash<halyard::PeerEndpoint> {
  size_t operator()(const halyard::PeerEndpoint& endpoint) const noexcept {
    const size_t h = std::hash<std::string>{}(endpoint.host);
    return h ^ (std::hash<uint16_t>{}(endpoint.port) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};
