/*
 * Chooses the STUN servers: the setting's list when all of it parses, else the built-in pair.
 */
#include "halyard/phonelink/stun/stun_servers.h"

#include "halyard/phonelink/udp/peer_endpoint.h"

namespace halyard {

std::vector<StunServer> defaultStunServers() {
  return {{"stun.l.google.com", stun::kDefaultPort}, {"stun1.l.google.com", stun::kDefaultPort}};
}

std::optional<std::vector<StunServer>> parseStunServers(std::string_view text) {
  std::vector<StunServer> servers;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find_first_of(" ,\t\n", at);
    const std::string_view entry = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // Neighbouring separators give empty entries, as between the comma and the space of "a:1,
    // b:2"; they are skipped.
    if (!entry.empty()) {
      const auto endpoint = PeerEndpoint::parse(entry);
      // One bad entry or a port of 0 rejects the whole text, so stunServers() falls back to the
      // defaults and never uses part of a list.
      if (!endpoint || endpoint->port == 0) return std::nullopt;
      servers.push_back({endpoint->host, endpoint->port});
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  if (servers.empty()) return std::nullopt;
  return servers;
}

std::vector<StunServer> stunServers(const Defaults& defaults) {
  if (const auto text = defaults.string(stun::kServersKey))
    if (auto servers = parseStunServers(*text)) return *servers;
  return defaultStunServers();
}

}  // namespace halyard
