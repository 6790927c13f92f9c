/*
 * Lists the machine's addresses in two steps: localIPv4Addresses copies the system's interface
 * list into plain InterfaceAddress entries, and usableIPv4Addresses filters them. The filter makes
 * no system calls, so it can be run on made-up entries. An entry must pass every check to be kept,
 * and the order of the list is preserved.
 */
#include "halyard/phonelink/udp/local_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <charconv>

namespace halyard {
namespace {

// Tunnels and VPNs: their addresses lead nowhere a phone elsewhere could reach. Linux names
// WireGuard tunnels "wg…".
constexpr std::array<std::string_view, 7> kTunnelPrefixes{"utun", "tun", "tap", "ipsec", "ppp", "gpd", "wg"};

bool isTunnel(std::string_view name) {
  // Only the beginning of the name counts, and case matters: "tun" covers tun0 and tun12 but not
  // TUN0.
  for (const auto prefix : kTunnelPrefixes)
    if (name.starts_with(prefix)) return true;
  return false;
}

}  // namespace

bool isCarrierGradeAddress(std::string_view address) {
  if (!address.starts_with("100.")) return false;
  std::array<std::string_view, 4> pieces;
  size_t count = 0;
  size_t start = 0;
  // With <=, an address ending in a dot gets one last round, which finds an empty piece and stops.
  while (start <= address.size()) {
    const size_t dot = address.find('.', start);
    const size_t end = dot == std::string_view::npos ? address.size() : dot;
    if (end > start) {
      // Checked before storing, so a fifth piece ends the search instead of writing past the
      // array.
      if (count == pieces.size()) return false;
      pieces[count++] = address.substr(start, end - start);
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 4) return false;
  int second = 0;
  const auto piece = pieces[1];
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), second);
  // from_chars stops at the first character that is not a digit: "64a" reads as 64 but leaves the
  // "a", so it is refused.
  if (error != std::errc() || end != piece.data() + piece.size()) return false;
  // A /10 fixes the top two bits of the second byte at 01, which gives 64 to 127.
  return second >= 64 && second <= 127;
}

std::vector<std::string> usableIPv4Addresses(const std::vector<InterfaceAddress>& entries) {
  std::vector<std::string> usable;
  for (const auto& entry : entries) {
    if (entry.family != AF_INET || entry.address.empty()) continue;
    // IFF_RUNNING is not consulted: an interface that is up but not running is kept.
    if (!(entry.flags & IFF_UP) || (entry.flags & IFF_LOOPBACK)) continue;
    if (isTunnel(entry.name)) continue;
    if (entry.address.starts_with("169.254.")) continue;
    if (isCarrierGradeAddress(entry.address)) continue;
    usable.push_back(entry.address);
  }
  return usable;
}

std::vector<std::string> localIPv4Addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<InterfaceAddress> entries;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    InterfaceAddress entry;
    entry.name = it->ifa_name ? it->ifa_name : "";
    entry.flags = it->ifa_flags;
    // An interface may have no address at all; its entry keeps family 0 and the filter drops it.
    if (it->ifa_addr) {
      entry.family = it->ifa_addr->sa_family;
      if (entry.family == AF_INET) {
        std::array<char, INET_ADDRSTRLEN> text{};
        const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        // The text is copied into the entry, so nothing refers to the list once it is freed.
        if (::inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size())) entry.address = text.data();
      }
    }
    entries.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return usableIPv4Addresses(entries);
}

}  // namespace halyard
