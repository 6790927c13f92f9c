// The keys, code, tag, session key and sealed line as the phone computes them, for fixed inputs:
// protocol_vectors.inc is written by protocol_vectors.py with an independent library.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/hex.h"
#include "halyard/phonelink/pairing.h"
#include "halyard/phonelink/secure_channel.h"
#include "halyard/phonelink/security.h"

namespace halyard {
namespace {

#include "protocol_vectors.inc"

std::string unhex(std::string_view text) { return common::hex_decode(text).value(); }
crypto::Key32 key(std::string_view hexText) { return crypto::key32(unhex(hexText)).value(); }
std::string hex(const crypto::Key32& k) { return common::hex_lower(k); }

TEST(PhoneLinkProtocolVectors, ChannelKeyAndCodeMatchFromBothSides) {
  const auto fromMac = PairingCrypto::derive(key(kMacPrivate), unhex(kPhonePublic)).value();
  const auto fromPhone = PairingCrypto::derive(key(kPhonePrivate), unhex(kMacPublic)).value();
  EXPECT_EQ(hex(fromMac.channelKey), kChannelKey);
  EXPECT_EQ(hex(fromPhone.channelKey), kChannelKey);
  EXPECT_EQ(fromMac.sas, kShortCode);
  EXPECT_EQ(fromPhone.sas, kShortCode);
  EXPECT_EQ(kShortCode.size(), 6u) << "a code below 100000 keeps its leading zero";
  EXPECT_EQ(kShortCode[0], '0');
}

TEST(PhoneLinkProtocolVectors, TagAndSessionKeyMatch) {
  const crypto::Key32 channel = key(kChannelKey);
  EXPECT_EQ(hex(wire::security::tag(channel, kServerNonce, kPhoneNonce, kPhoneName)), kTag);
  EXPECT_TRUE(wire::security::verifyTag(kTag, channel, kServerNonce, kPhoneNonce, kPhoneName));
  EXPECT_EQ(hex(wire::security::sessionKey(channel, kServerNonce, kPhoneNonce)), kSessionKey);
}

TEST(PhoneLinkProtocolVectors, SealedLineMatchesAndOpens) {
  const crypto::Key32 session = key(kSessionKey);
  const auto box = crypto::aead::sealWithNonce(session, unhex(kSealNonce), kSealPlaintext).value();
  EXPECT_EQ(wire::SecureChannel::envelope(box), std::string(kSealedLine) + "\n");
  wire::SecureChannel channel(session);
  EXPECT_EQ(channel.open(kSealedLine), kSealPlaintext);
}

}  // namespace
}  // namespace halyard
