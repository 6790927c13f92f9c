#pragma once
// The authenticated datagram of the punched path: a 17-byte big-endian header (kind, session,
// seq, ack), the payload, and an HMAC-SHA256 tag over both keyed with the pairing's channel
// key. The tag is checked before any field is read, so nothing acts on an unauthenticated kind
// or session.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "halyard/phonelink/crypto/crypto.h"

namespace halyard {

struct PunchPacket {
  enum class Kind : uint8_t { ping = 1, pong = 2, open = 3, data = 4, ack = 5, fin = 6 };
  static constexpr std::array<Kind, 6> kKinds{Kind::ping, Kind::pong, Kind::open,
                                              Kind::data, Kind::ack,  Kind::fin};

  static constexpr size_t kHeaderSize = 17;
  static constexpr size_t kTagSize = 32;
  static constexpr size_t kMinSize = kHeaderSize + kTagSize;
  static constexpr size_t kMaxPayload = 1100;  // the largest chunk a stream sends

  Kind kind = Kind::ping;
  uint64_t session = 0;  // 0 for probe traffic; else the stream the phone opened
  uint32_t seq = 0;      // data: the chunk number (from 1); 0 otherwise
  uint32_t ack = 0;      // the highest data seq received in order; 0 for none
  std::string payload;   // data only

  bool operator==(const PunchPacket&) const = default;

  // The wire bytes, in one allocation. `tagger` is HMAC-SHA256 keyed with the channel key.
  std::string encode(crypto::HmacSha256& tagger) const { return encodeFields(kind, session, seq, ack, payload, tagger); }
  std::string encode(const crypto::Key32& key) const;
  // The same from the fields, for senders that keep the payload elsewhere.
  static std::string encodeFields(Kind kind, uint64_t session, uint32_t seq, uint32_t ack, std::string_view payload,
                                  crypto::HmacSha256& tagger);

  // Nothing for 48 bytes or fewer, a tag that does not match (another key, any altered byte) or
  // a kind outside 1 to 6; callers count all of these alike as rejected.
  static std::optional<PunchPacket> decode(std::string_view bytes, crypto::HmacSha256& tagger);
  static std::optional<PunchPacket> decode(std::string_view bytes, const crypto::Key32& key);
};

}  // namespace halyard
