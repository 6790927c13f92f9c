#pragma once
// This machine's IPv4 addresses that a phone on another network might reach: interfaces that
// are up, not loopback, not a tunnel or VPN, not link-local and not carrier-grade NAT.

#include <string>
#include <string_view>
#include <vector>

namespace halyard {

// One entry of the system's interface list, as the filter sees it.
struct InterfaceAddress {
  std::string name;     // "en0", "wlan0", "wg0"
  int family = 0;       // AF_INET, AF_INET6, ...; 0 when the entry has no address
  unsigned flags = 0;   // IFF_UP, IFF_LOOPBACK, ...
  std::string address;  // dotted decimal for AF_INET, else empty
};

// True for 100.64.0.0/10: "100." followed by a second piece from 64 to 127, four pieces in all.
bool isCarrierGradeAddress(std::string_view address);

// The usable addresses among `entries`, in their order, duplicates kept.
std::vector<std::string> usableIPv4Addresses(const std::vector<InterfaceAddress>& entries);

// usableIPv4Addresses over the system's interface list (getifaddrs); empty when that fails.
std::vector<std::string> localIPv4Addresses();

}  // namespace halyard
