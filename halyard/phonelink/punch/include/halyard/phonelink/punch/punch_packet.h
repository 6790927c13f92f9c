#pragma once
// The authenticated datagram of the punched path: a 17-byte big-endian header (kind, session,
// seq, ack), the payload, and an HMAC-SHA256 tag over the sender's role byte (1 for this
// computer, 2 for the phone; it is tagged but does not travel), the header and the payload. The
// tag is checked before any field is read, so nothing acts on an unauthenticated kind or session,
// and a datagram sent back at its own sender never passes as the other side's.
//
// Probe pings and opens are tagged with the pairing's channel key and carry their sender's clock
// (timePayload), so a recording goes stale; everything of a stream after the open, the open's
// answer included, is tagged with that stream's own key (punchStreamKey), drawn from a nonce
// this computer picks when it accepts the stream, so nothing recorded from another stream, or
// from an earlier acceptance of this one, passes in it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "halyard/phonelink/crypto/crypto.h"
#include "halyard/phonelink/pairing/pairing.h"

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
  std::string payload;   // data; the time of pings, pongs and opens; the stream nonce of an open's answer

  bool operator==(const PunchPacket&) const = default;

  // The wire bytes of a packet `sender` sends, in one allocation. `tagger` is HMAC-SHA256 keyed
  // with the channel key or the stream's key.
  std::string encode(crypto::HmacSha256& tagger, DeviceRole sender) const {
    return encodeFields(kind, session, seq, ack, payload, tagger, sender);
  }
  std::string encode(const crypto::Key32& key, DeviceRole sender) const;
  // The same from the fields, for senders that keep the payload elsewhere.
  static std::string encodeFields(Kind kind, uint64_t session, uint32_t seq, uint32_t ack, std::string_view payload,
                                  crypto::HmacSha256& tagger, DeviceRole sender);

  // A packet `sender` sent. Nothing for 48 bytes or fewer, a tag that does not match (another
  // key, another sender, any altered byte) or a kind outside 1 to 6; callers count all of these
  // alike as rejected.
  static std::optional<PunchPacket> decode(std::string_view bytes, crypto::HmacSha256& tagger, DeviceRole sender);
  static std::optional<PunchPacket> decode(std::string_view bytes, const crypto::Key32& key, DeviceRole sender);
  // The session a datagram claims, before anything is checked: only for choosing the key to
  // check it with. Nothing for a datagram too short to be a packet.
  static std::optional<uint64_t> claimedSession(std::string_view bytes);

  // The payload of probe pings, their pongs and opens: the sender's clock in seconds since
  // 2001-01-01 UTC, as a big-endian IEEE-754 double.
  static constexpr size_t kTimeSize = 8;
  static std::string timePayload(double seconds);
  // Nothing unless the payload is exactly a finite time.
  static std::optional<double> payloadTime(std::string_view payload);
};

// The nonce this computer draws for each stream it accepts, carried by its answer to the open.
inline constexpr size_t kStreamNonceSize = 16;
// The key of one stream's datagrams: HKDF-SHA256 of the channel key, with the session (8 bytes,
// big-endian) and the stream nonce as salt and "halyard.punch.stream" as info. Nothing when the
// nonce is not 16 bytes.
std::optional<crypto::Key32> punchStreamKey(const crypto::Key32& channelKey, uint64_t session,
                                            std::string_view streamNonce);

}  // namespace halyard
