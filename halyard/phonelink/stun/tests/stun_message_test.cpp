/*
 * Checks both halves of the STUN exchange: two requests are built and compared with the expected
 * header bytes, and parseBindingResponse is run over a table of answers. The answers come from the
 * helpers in stun_test_messages.h, so the parser reads bytes it had no part in making. Where an
 * answer is not ours or holds no usable address, the expected result is an empty optional.
 */
#include "halyard/phonelink/stun/stun_message.h"

#include <gtest/gtest.h>

#include "stun_test_messages.h"

namespace halyard {
namespace {

using stun_test::attribute;
using stun_test::response;

// The worked example: port bytes F5 23 and address bytes EA 12 D5 47 on the wire.
std::string exampleAttribute() { return attribute(0x0020, std::string("\x00\x01\xf5\x23\xea\x12\xd5\x47", 8)); }

TEST(StunMessage, BindingRequestIsTheBareHeaderWithAFreshId) {
  const auto first = stun::makeBindingRequest();
  const auto second = stun::makeBindingRequest();
  ASSERT_EQ(first.bytes.size(), 20u);
  // The explicit length 8 keeps the zero bytes, at which a plain C string would end.
  EXPECT_EQ(first.bytes.substr(0, 8), std::string("\x00\x01\x00\x00\x21\x12\xa4\x42", 8));
  EXPECT_EQ(first.bytes.substr(8), std::string(reinterpret_cast<const char*>(first.transaction.data()), 12));
  EXPECT_NE(first.transaction, second.transaction);
}

TEST(StunMessage, ReadsOnlyTheIPv4XorMappedAddressOfOurSuccessResponse) {
  const stun::TransactionId ours{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  stun::TransactionId theirs = ours;
  // Only the last byte differs, so a comparison that stops short of all 12 bytes would wrongly
  // accept this answer.
  theirs[11] ^= 0xff;
  const std::optional<PeerEndpoint> example = PeerEndpoint{"203.0.113.5", 54321};
  const uint8_t other[4] = {198, 51, 100, 7};
  struct Case {
    std::string_view what;
    std::string bytes;
    std::optional<PeerEndpoint> expected;
  };
  // In the overrun case the length 0x0040 claims 64 bytes where only 12 follow, so the valid
  // attribute behind it must not be found. In the short case the length, 4, fits the data but
  // leaves no room for an address, so parsing has to go on to the next attribute.
  const Case cases[] = {
      {"the example", response(ours, exampleAttribute()), example},
      {"an error response", response(ours, exampleAttribute(), 0x0111), std::nullopt},
      {"another transaction", response(theirs, exampleAttribute()), std::nullopt},
      {"an unknown attribute of length 5 and its padding first",
       response(ours, attribute(0x8022, "abcde") + exampleAttribute()), example},
      {"an attribute running past the end hides what follows",
       response(ours, std::string("\x80\x22\x00\x40", 4) + exampleAttribute()), std::nullopt},
      {"MAPPED-ADDRESS only", response(ours, attribute(0x0001, std::string("\x00\x01\x04\xd2\x0a\x00\x00\x01", 8))),
       std::nullopt},
      {"an IPv6 family", response(ours, stun_test::xorMapped(other, 7, 0x02)), std::nullopt},
      {"a short XOR-MAPPED-ADDRESS is skipped",
       response(ours, attribute(0x0020, std::string("\x00\x01\xf5\x23", 4)) + stun_test::xorMapped(other, 7)),
       PeerEndpoint{"198.51.100.7", 7}},
      {"no attributes", response(ours, ""), std::nullopt},
      {"a header cut short", response(ours, "").substr(0, 19), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(stun::parseBindingResponse(c.bytes, ours), c.expected) << c.what;
}

}  // namespace
}  // namespace halyard
