/*
 * Tests the address filter on made-up interface entries, then the carrier-grade check by itself,
 * and last the real system list. The first two are tables with exact expected results; the last
 * can only check what must be absent, because the addresses differ from machine to machine.
 */
#include "halyard/phonelink/udp/local_addresses.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace halyard {
namespace {

// The usual flags of a working interface; the cases about flags pass their own instead.
constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

InterfaceAddress v4(std::string name, std::string address, unsigned flags = kUp) {
  return {std::move(name), AF_INET, flags, std::move(address)};
}

TEST(LocalAddresses, KeepsOnlyUsableIPv4InSystemOrder) {
  struct Case {
    std::string_view what;
    std::vector<InterfaceAddress> entries;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"Wi-Fi, VPN and self-assigned",
       {v4("en0", "192.168.1.20"), v4("utun3", "10.8.0.2"), v4("en1", "169.254.10.1")},
       {"192.168.1.20"}},
      {"carrier-grade NAT range edges",
       {v4("en0", "100.63.255.255"), v4("en0", "100.64.0.1"), v4("en0", "100.127.255.254"), v4("en0", "100.128.0.1")},
       {"100.63.255.255", "100.128.0.1"}},
      {"loopback", {v4("lo", "127.0.0.1", kUp | IFF_LOOPBACK), v4("eth0", "10.1.2.3")}, {"10.1.2.3"}},
      {"interface down, running alone counts for nothing", {v4("eth0", "10.1.2.3", IFF_RUNNING)}, {}},
      {"up without running is kept", {v4("eth0", "10.1.2.3", IFF_UP)}, {"10.1.2.3"}},
      {"tunnels and VPNs of every prefix",
       {v4("wg0", "10.9.0.1"), v4("tun0", "10.9.0.2"), v4("tap1", "10.9.0.3"), v4("ipsec0", "10.9.0.4"),
        v4("ppp0", "10.9.0.5"), v4("gpd0", "10.9.0.6"), v4("wlan0", "192.168.0.9")},
       {"192.168.0.9"}},
      {"prefixes are case-sensitive", {v4("WG0", "10.9.0.1")}, {"10.9.0.1"}},
      {"other families and entries without address",
       {{"eth0", AF_INET6, kUp, ""}, {"eth0", 0, kUp, ""}, {"eth0", AF_PACKET, kUp, ""}},
       {}},
      {"duplicates stay", {v4("eth0", "10.0.0.5"), v4("br0", "10.0.0.5")}, {"10.0.0.5", "10.0.0.5"}},
  };
  for (const auto& c : cases) EXPECT_EQ(usableIPv4Addresses(c.entries), c.expected) << c.what;
}

TEST(LocalAddresses, CarrierGradeNeedsFourPiecesAndADecimalSecondPiece) {
  struct Case {
    std::string_view address;
    bool expected;
  };
  // "100.64.0.1.5" has one piece too many and "100.64.0" one too few. "100..64.0.1" still yields
  // the four pieces 100, 64, 0 and 1, so it counts as carrier-grade.
  const Case cases[] = {
      {"100.64.0.0", true},   {"100.127.255.255", true}, {"100.63.0.1", false},  {"100.128.0.1", false},
      {"100.64.0", false},    {"100.64.0.1.5", false},   {"100.x.0.1", false},   {"10.64.0.1", false},
      {"100..64.0.1", true},  // empty pieces are dropped
      {"100.64a.0.1", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isCarrierGradeAddress(c.address), c.expected) << c.address;
}

TEST(LocalAddresses, SystemListHasNoLoopbackOrLinkLocal) {
  // On a machine without a usable address the list is empty and the test passes without checking
  // anything.
  for (const auto& address : localIPv4Addresses()) {
    EXPECT_FALSE(address.starts_with("127.")) << address;
    EXPECT_FALSE(address.starts_with("169.254.")) << address;
  }
}

}  // namespace
}  // namespace halyard
