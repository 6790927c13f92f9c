#include "halyard/phonelink/punch/punch_packet.h"

namespace halyard {
namespace {

template <class Int>
void appendBigEndian(std::string& out, Int value) {
  for (int shift = static_cast<int>(sizeof(Int) * 8) - 8; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((value >> shift) & 0xff));
}

template <class Int>
Int readBigEndian(std::string_view bytes, size_t at) {
  Int value = 0;
  for (size_t i = 0; i < sizeof(Int); ++i) value = static_cast<Int>((value << 8) | static_cast<uint8_t>(bytes[at + i]));
  return value;
}

}  // namespace

std::string PunchPacket::encodeFields(Kind kind, uint64_t session, uint32_t seq, uint32_t ack,
                                      std::string_view payload, crypto::HmacSha256& tagger) {
  std::string out;
  out.reserve(kMinSize + payload.size());
  out.push_back(static_cast<char>(kind));
  appendBigEndian(out, session);
  appendBigEndian(out, seq);
  appendBigEndian(out, ack);
  out += payload;
  const auto tag = tagger(out);
  out.append(reinterpret_cast<const char*>(tag.data()), tag.size());
  return out;
}

std::string PunchPacket::encode(const crypto::Key32& key) const {
  crypto::HmacSha256 tagger(crypto::view(key));
  return encode(tagger);
}

std::optional<PunchPacket> PunchPacket::decode(std::string_view bytes, const crypto::Key32& key) {
  crypto::HmacSha256 tagger(crypto::view(key));
  return decode(bytes, tagger);
}

std::optional<PunchPacket> PunchPacket::decode(std::string_view bytes, crypto::HmacSha256& tagger) {
  if (bytes.size() < kMinSize) return std::nullopt;
  const std::string_view body = bytes.substr(0, bytes.size() - kTagSize);
  crypto::Key32 tag;
  for (size_t i = 0; i < kTagSize; ++i) tag[i] = static_cast<uint8_t>(bytes[body.size() + i]);
  if (!crypto::equal(tagger(body), tag)) return std::nullopt;
  const uint8_t kind = static_cast<uint8_t>(body[0]);
  if (kind < static_cast<uint8_t>(Kind::ping) || kind > static_cast<uint8_t>(Kind::fin)) return std::nullopt;
  PunchPacket packet;
  packet.kind = static_cast<Kind>(kind);
  packet.session = readBigEndian<uint64_t>(body, 1);
  packet.seq = readBigEndian<uint32_t>(body, 9);
  packet.ack = readBigEndian<uint32_t>(body, 13);
  packet.payload.assign(body.substr(kHeaderSize));
  return packet;
}

}  // namespace halyard
