/*
 * Turns packets into tagged datagrams and back, and derives the key that a stream's datagrams are
 * tagged with. Encoding and decoding share the big-endian helpers and the sender's role byte, so
 * both must change together. The overloads that take a key build a tagger for one call and pass it
 * on; callers with many packets under one key can keep their own tagger.
 */
#include "halyard/phonelink/punch/punch_packet.h"

#include <bit>
#include <cmath>

namespace halyard {
namespace {

template <class Int>
void appendBigEndian(std::string& out, Int value) {
  // Starts at the top byte: for a uint32_t the shifts are 24, 16, 8 and 0, so 0x01020304 is
  // written as 01 02 03 04.
  for (int shift = static_cast<int>(sizeof(Int) * 8) - 8; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((value >> shift) & 0xff));
}

template <class Int>
Int readBigEndian(std::string_view bytes, size_t at) {
  Int value = 0;
  // The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended over the bits
  // already read. The caller has to make sure the bytes are there.
  for (size_t i = 0; i < sizeof(Int); ++i) value = static_cast<Int>((value << 8) | static_cast<uint8_t>(bytes[at + i]));
  return value;
}

// The role byte each tag starts from: the same numbers as the sealed lines' directions.
std::string_view senderByte(DeviceRole sender) { return sender == DeviceRole::mac ? "\x01" : "\x02"; }

}  // namespace

std::string PunchPacket::encodeFields(Kind kind, uint64_t session, uint32_t seq, uint32_t ack,
                                      std::string_view payload, crypto::HmacSha256& tagger, DeviceRole sender) {
  std::string out;
  out.reserve(kMinSize + payload.size());
  out.push_back(static_cast<char>(kind));
  appendBigEndian(out, session);
  appendBigEndian(out, seq);
  appendBigEndian(out, ack);
  out += payload;
  // The tag is taken while the output holds just the header and payload, before the tag itself is
  // appended.
  const auto tag = tagger(senderByte(sender), out);
  out.append(reinterpret_cast<const char*>(tag.data()), tag.size());
  return out;
}

std::string PunchPacket::encode(const crypto::Key32& key, DeviceRole sender) const {
  crypto::HmacSha256 tagger(crypto::view(key));
  return encode(tagger, sender);
}

std::optional<PunchPacket> PunchPacket::decode(std::string_view bytes, const crypto::Key32& key, DeviceRole sender) {
  crypto::HmacSha256 tagger(crypto::view(key));
  return decode(bytes, tagger, sender);
}

std::optional<PunchPacket> PunchPacket::decode(std::string_view bytes, crypto::HmacSha256& tagger, DeviceRole sender) {
  // At least 17 + 32 = 49 bytes are needed; with fewer, the subtraction below could wrap.
  if (bytes.size() < kMinSize) return std::nullopt;
  const std::string_view body = bytes.substr(0, bytes.size() - kTagSize);
  crypto::Key32 tag;
  for (size_t i = 0; i < kTagSize; ++i) tag[i] = static_cast<uint8_t>(bytes[body.size() + i]);
  if (!crypto::equal(tagger(senderByte(sender), body), tag)) return std::nullopt;
  const uint8_t kind = static_cast<uint8_t>(body[0]);
  if (kind < static_cast<uint8_t>(Kind::ping) || kind > static_cast<uint8_t>(Kind::fin)) return std::nullopt;
  PunchPacket packet;
  packet.kind = static_cast<Kind>(kind);
  // The fields follow the kind byte: session at 1 to 8, seq at 9 to 12, ack at 13 to 16, payload
  // from 17.
  packet.session = readBigEndian<uint64_t>(body, 1);
  packet.seq = readBigEndian<uint32_t>(body, 9);
  packet.ack = readBigEndian<uint32_t>(body, 13);
  packet.payload.assign(body.substr(kHeaderSize));
  return packet;
}

std::optional<uint64_t> PunchPacket::claimedSession(std::string_view bytes) {
  if (bytes.size() < kMinSize) return std::nullopt;
  return readBigEndian<uint64_t>(bytes, 1);
}

std::string PunchPacket::timePayload(double seconds) {
  std::string out;
  appendBigEndian(out, std::bit_cast<uint64_t>(seconds));
  return out;
}

// NaN and infinity are refused because comparisons with them would upset a check of the time's
// age.
std::optional<double> PunchPacket::payloadTime(std::string_view payload) {
  if (payload.size() != kTimeSize) return std::nullopt;
  const double seconds = std::bit_cast<double>(readBigEndian<uint64_t>(payload, 0));
  return std::isfinite(seconds) ? std::optional(seconds) : std::nullopt;
}

std::optional<crypto::Key32> punchStreamKey(const crypto::Key32& channelKey, uint64_t session,
                                            std::string_view streamNonce) {
  // With the length fixed, the salt is 8 + 16 = 24 bytes and its two parts cannot run into each
  // other.
  if (streamNonce.size() != kStreamNonceSize) return std::nullopt;
  std::string salt;
  appendBigEndian(salt, session);
  salt += streamNonce;
  const auto key = crypto::hkdfSha256(crypto::view(channelKey), salt, "halyard.punch.stream", 32);
  return key ? crypto::key32(*key) : std::nullopt;
}

}  // namespace halyard
