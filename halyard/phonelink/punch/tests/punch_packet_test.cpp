/*
 * Checks the packet format and its keyed tag, both against fixed vectors and by round trips. The
 * vectors pin the exact bytes, which a round trip alone cannot do, since encode() and decode()
 * could share a mistake. The remaining tests change one thing at a time, such as role, bit,
 * length, kind or key, and expect decode() to refuse the result.
 */
#include "halyard/phonelink/punch/punch_packet.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/hex.h"

namespace halyard {
namespace {

#include "punch_vectors.inc"

// Gives byte i the value i, so swapped or misplaced key bytes change the tag.
crypto::Key32 counting_key() {
  crypto::Key32 key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  return key;
}

PunchPacket example() { return {PunchPacket::Kind::data, 0x0102030405060708ULL, 1, 0, "AB"}; }

std::string hexOf(std::string_view bytes) {
  return common::hex_lower({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

TEST(PunchPacket, EncodesTheIndependentVectors) {
  const std::string encoded = example().encode(counting_key(), DeviceRole::phone);
  // 17 header bytes, 2 of payload and a 32-byte tag.
  EXPECT_EQ(encoded.size(), 51u);
  EXPECT_EQ(hexOf(encoded), kDataPacketHex);
  EXPECT_EQ(PunchPacket::decode(encoded, counting_key(), DeviceRole::phone), example());

  const PunchPacket open{PunchPacket::Kind::open, 0x0102030405060708ULL, 0, 0, PunchPacket::timePayload(800000000.5)};
  EXPECT_EQ(hexOf(open.encode(counting_key(), DeviceRole::phone)), kOpenPacketHex);
  EXPECT_EQ(PunchPacket::payloadTime(open.payload), 800000000.5);

  std::string nonce(kStreamNonceSize, '\0');
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<char>(i);
  const auto key = punchStreamKey(counting_key(), 0x0102030405060708ULL, nonce);
  ASSERT_TRUE(key);
  EXPECT_EQ(hexOf(crypto::view(*key)), kStreamKeyHex);
  // A nonce one byte short yields no key at all.
  EXPECT_FALSE(punchStreamKey(counting_key(), 1, nonce.substr(1)));
}

TEST(PunchPacket, APacketPassesOnlyAsItsOwnSendersAndEverySingleBitFlipIsRejected) {
  const std::string encoded = example().encode(counting_key(), DeviceRole::phone);
  // The sender's role is not written in the packet, only mixed into the tag, so naming the wrong
  // role fails just as a wrong key does.
  EXPECT_FALSE(PunchPacket::decode(encoded, counting_key(), DeviceRole::mac)) << "sent back at the phone as ours";
  EXPECT_FALSE(PunchPacket::decode(example().encode(counting_key(), DeviceRole::mac), counting_key(), DeviceRole::phone))
      << "ours, reflected";
  // Covers all 408 bits of the 51 bytes, header, payload and tag alike.
  for (size_t bit = 0; bit < encoded.size() * 8; ++bit) {
    std::string flipped = encoded;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    EXPECT_FALSE(PunchPacket::decode(flipped, counting_key(), DeviceRole::phone)) << "bit " << bit;
  }
}

TEST(PunchPacket, OnlyAFiniteEightByteTimeIsATime) {
  EXPECT_EQ(PunchPacket::payloadTime(PunchPacket::timePayload(-3.25)), -3.25);
  EXPECT_FALSE(PunchPacket::payloadTime(""));
  // Nine bytes: the length must match exactly, so a valid time with something after it is refused
  // too.
  EXPECT_FALSE(PunchPacket::payloadTime(PunchPacket::timePayload(1) + "x"));
  EXPECT_FALSE(PunchPacket::payloadTime(PunchPacket::timePayload(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_FALSE(PunchPacket::payloadTime(PunchPacket::timePayload(std::numeric_limits<double>::infinity())));
}

TEST(PunchPacket, LengthKindAndKeyDecideAcceptance) {
  const auto key = counting_key();
  crypto::Key32 other = key;
  other[31] ^= 1;
  // Correctly tagged bodies, so only the rule under test can reject them.
  const auto tagged = [&](std::string body) {
    // Rebuilds the phone's tag by hand: a role byte of 2 goes before the body in the hash but not
    // into the packet.
    const auto tag = crypto::hmacSha256(crypto::view(key), "\x02" + body);
    return body + std::string(reinterpret_cast<const char*>(tag.data()), tag.size());
  };
  // Kind 5, an ack, followed by zeros for session, seq and ack. The explicit lengths keep the zero
  // bytes in the string.
  const std::string header17 = std::string("\x05", 1) + std::string(16, '\0');
  struct Case {
    std::string_view what;
    std::string bytes;
    bool accepted;
  };
  // The shortest packet is 17 + 32 = 49 bytes, so the 48-byte case loses one header byte while its
  // tag stays correct.
  const Case cases[] = {
      {"49 bytes, empty payload", tagged(header17), true},
      {"48 bytes", tagged(header17.substr(0, 16)), false},
      {"empty", "", false},
      {"kind 0", tagged(std::string(1, '\0') + header17.substr(1)), false},
      {"kind 7", tagged(std::string("\x07", 1) + header17.substr(1)), false},
      {"another key", PunchPacket{PunchPacket::Kind::ack, 9, 0, 3, ""}.encode(other, DeviceRole::phone), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PunchPacket::decode(c.bytes, key, DeviceRole::phone).has_value(), c.accepted) << c.what;
  const auto empty = PunchPacket::decode(tagged(header17), key, DeviceRole::phone);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->kind, PunchPacket::Kind::ack);
  EXPECT_TRUE(empty->payload.empty());
}

TEST(PunchPacket, RoundTripsEveryKindAndPayloadLength) {
  const auto key = counting_key();
  for (const auto kind : PunchPacket::kKinds) {
    for (const size_t length : {size_t{0}, size_t{1}, PunchPacket::kMaxPayload}) {
      std::string payload(length, '\0');
      for (size_t i = 0; i < length; ++i) payload[i] = static_cast<char>(i * 31 + 5);
      // The numbers have their top bits set, and the session has eight different bytes, so sign
      // extension or a wrong byte order would show up.
      const PunchPacket packet{kind, 0xfedcba9876543210ULL, 0xfffffffeu, 0x80000001u, payload};
      const std::string encoded = packet.encode(key, DeviceRole::mac);
      EXPECT_EQ(encoded.size(), PunchPacket::kMinSize + length);
      // Takes no key: the session is read before the tag is checked, and is only a claim until
      // decode() accepts the packet.
      EXPECT_EQ(PunchPacket::claimedSession(encoded), packet.session);
      EXPECT_EQ(PunchPacket::decode(encoded, key, DeviceRole::mac), packet) << static_cast<int>(kind) << " " << length;
    }
  }
}

}  // namespace
}  // namespace halyard
