/*
 * Pins down the text form of a peer address: what parse() accepts, what description() writes, and
 * that equality and hashing agree on host and port. Parsing runs as a table, so a new spelling is
 * one more row. The other two tests build endpoints directly and compare them.
 */
#include "halyard/phonelink/udp/peer_endpoint.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace halyard {
namespace {

TEST(PeerEndpoint, ParsesHostAndPortAndRejectsEverythingElse) {
  struct Case {
    std::string_view text;
    std::optional<PeerEndpoint> expected;
  };
  // Exactly two non-empty pieces must remain after splitting at colons: "::1" leaves one and
  // "[::1]:500" leaves three, so both fail.
  const Case cases[] = {
      {"1.2.3.4:500", PeerEndpoint{"1.2.3.4", 500}},
      {":1.2.3.4::500", PeerEndpoint{"1.2.3.4", 500}},  // empty pieces dropped
      {"10.0.0.2:0", PeerEndpoint{"10.0.0.2", 0}},
      {"10.0.0.2:65535", PeerEndpoint{"10.0.0.2", 65535}},
      {"stun.example.net:19302", PeerEndpoint{"stun.example.net", 19302}},
      {"1.2.3.4:70000", std::nullopt},
      {"1.2.3.4:65536", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"a:b:c", std::nullopt},
      {"1.2.3.4:5x", std::nullopt},
      {"1.2.3.4:-5", std::nullopt},
      {"1.2.3.4: 5", std::nullopt},
      {"1.2.3.4:99999999999999999999", std::nullopt},
      {"[::1]:500", std::nullopt},
      {"::1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PeerEndpoint::parse(c.text), c.expected) << c.text;
}

TEST(PeerEndpoint, DescriptionIsHostColonDecimalPortAndParsesBack) {
  const PeerEndpoint endpoint{"1.2.3.4", 7};
  EXPECT_EQ(endpoint.description(), "1.2.3.4:7");
  EXPECT_EQ(PeerEndpoint::parse(PeerEndpoint{"10.0.0.2", 53011}.description()), (PeerEndpoint{"10.0.0.2", 53011}));
}

TEST(PeerEndpoint, EqualityAndHashingUseBothFields) {
  // The fourth entry repeats the first, so four insertions leave three members.
  std::unordered_set<PeerEndpoint> seen{{"1.2.3.4", 7}, {"1.2.3.4", 8}, {"1.2.3.5", 7}, {"1.2.3.4", 7}};
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_NE((PeerEndpoint{"1.2.3.4", 7}), (PeerEndpoint{"1.2.3.4", 8}));
}

}  // namespace
}  // namespace halyard
