// The keys, code, tag, session key and sealed line as the phone computes them, for fixed inputs:
// protocol_vectors.inc is written by protocol_vectors.py with an independent library.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/hex.h"
#include "halyard/phonelink/pairing/pairing.h"
#include "halyard/phonelink/rendezvous/peer_record.h"
#include "halyard/phonelink/wire/secure_channel.h"
#include "halyard/phonelink/wire/security.h"

namespace halyard {
namespace {

#include "protocol_vectors.inc"

// The vectors are hex text, while the pairing calls take raw bytes, so inputs pass through here
// and results are turned back into hex for comparison.
std::string unhex(std::string_view text) { return common::hex_decode(text).value(); }
crypto::Key32 key(std::string_view hexText) { return crypto::key32(unhex(hexText)).value(); }
std::string hex(const crypto::Key32& k) { return common::hex_lower(k); }
std::string hexBytes(std::string_view bytes) {
  return common::hex_lower({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

TEST(PhoneLinkProtocolVectors, ChannelKeyCommitmentsAndCodeMatch) {
  // Each side combines its own private key with the other's public key. Both must reach the same
  // channel key, or neither could read what the other seals.
  const auto fromMac = PairingCrypto::derive(key(kMacPrivate), unhex(kPhonePublic)).value();
  const auto fromPhone = PairingCrypto::derive(key(kPhonePrivate), unhex(kMacPublic)).value();
  EXPECT_EQ(hex(fromMac.channelKey), kChannelKey);
  EXPECT_EQ(hex(fromPhone.channelKey), kChannelKey);
  // The role goes into the commitment beside the public key and nonce, so each device is checked
  // with its own role.
  EXPECT_EQ(hexBytes(PairingCrypto::commitment(DeviceRole::mac, unhex(kMacPublic), unhex(kMacPairingNonce))),
            kMacCommitment);
  EXPECT_EQ(
      hexBytes(PairingCrypto::commitment(DeviceRole::phone, unhex(kPhonePublic), unhex(kPhonePairingNonce))),
      kPhoneCommitment);
  // The order is Mac key, phone key, Mac nonce, phone nonce, whichever side computes the code. All
  // four are byte strings, so a swapped pair would still compile and only give a different code.
  EXPECT_EQ(PairingCrypto::shortCode(unhex(kMacPublic), unhex(kPhonePublic), unhex(kMacPairingNonce),
                                     unhex(kPhonePairingNonce)),
            kShortCode);
  // These two lines check the vector itself: only a code that starts with 0 lets the comparison
  // above catch lost padding.
  EXPECT_EQ(kShortCode.size(), 6u) << "a code below 100000 keeps its leading zero";
  EXPECT_EQ(kShortCode[0], '0');
}

TEST(PhoneLinkProtocolVectors, TagAndSessionKeyMatch) {
  // Taken from the vectors and not derived, so a failure here does not depend on key agreement.
  const crypto::Key32 channel = key(kChannelKey);
  // These nonces go in as they stand, without unhex, unlike the pairing nonces above.
  EXPECT_EQ(hex(wire::security::tag(channel, kServerNonce, kPhoneNonce, kPhoneName)), kTag);
  EXPECT_TRUE(wire::security::verifyTag(kTag, channel, kServerNonce, kPhoneNonce, kPhoneName));
  EXPECT_EQ(hex(wire::security::sessionKey(channel, kServerNonce, kPhoneNonce)), kSessionKey);
}

TEST(PhoneLinkProtocolVectors, SealedLinesMatchInOrderInBothDirections) {
  const crypto::Key32 session = key(kSessionKey);
  wire::SecureChannel mac(session, wire::ChannelSide::mac);
  // Each channel object counts its lines from 0, so the order of these calls matters: the same
  // plaintext gives a different line the second time.
  EXPECT_EQ(mac.seal(kSealPlaintext), std::string(kSealedLine) + "\n");
  EXPECT_EQ(mac.seal(kSealPlaintext), std::string(kSecondSealedLine) + "\n");
  // Lines received are counted apart from lines sent: after two seals the Mac still expects the
  // phone's first line.
  EXPECT_EQ(mac.open(kRequestLine), kRequestPlaintext);

  wire::SecureChannel phone(session, wire::ChannelSide::phone);
  EXPECT_FALSE(phone.open(kSecondSealedLine)) << "the first line is missing";
  // The refusal above must not advance the count, or this first line could no longer open.
  EXPECT_EQ(phone.open(kSealedLine), kSealPlaintext);
  EXPECT_EQ(phone.open(kSecondSealedLine), kSealPlaintext);
  EXPECT_EQ(phone.seal(kRequestPlaintext), std::string(kRequestLine) + "\n");
}

TEST(PhoneLinkProtocolVectors, EndpointsTagMatches) {
  PeerRecord record;
  record.role = DeviceRole::phone;
  record.endpointList = {"192.0.2.1:5000", "198.51.100.2:6000"};
  // Checks the inputs before the tag, so that a changed address shows up here and not as an
  // unexplained tag mismatch.
  ASSERT_EQ(record.endpointList[0] + "," + record.endpointList[1], kEndpoints);
  // The halves and quarters in these times are exact in a double, so no rounding can make the tags
  // differ.
  record.endpointsAt = 800000000.5;
  record.connectRequestedAt = 800000010.25;
  record.heartbeatAt = 12;  // not covered
  EXPECT_EQ(hex(peerEndpointsTag(key(kChannelKey), record)), kEndpointsTag);
  // The record holds the tag as raw bytes, not as hex.
  record.endpointsTag = unhex(kEndpointsTag);
  EXPECT_TRUE(endpointsVouched(key(kChannelKey), record, DeviceRole::phone));
  EXPECT_FALSE(endpointsVouched(key(kChannelKey), record, DeviceRole::mac)) << "tagged by the phone, not by us";
}

}  // namespace
}  // namespace halyard
