#pragma once
// One punched session as the ordered, reliable byte stream a phone-link connection expects.
// Outgoing bytes are cut into numbered chunks of at most 1,100 bytes, at most 32 in flight,
// each resent with back-off (0.25, 0.5, 1, then every 2 s) until acknowledged; the stream gives
// up when a chunk's 12th send goes unanswered. Once round trips have been measured (on chunks
// acknowledged after one send), the first wait is the smoothed round trip plus four times its
// variation, kept between 20 ms and 0.25 s, and the back-off doubles from there. A lost chunk is resent sooner, without waiting for
// its timer: on the third acknowledgement in a row that stops just before it (each later chunk
// that arrived says so), and then, until everything in flight at that moment is acknowledged, at
// once for every next chunk an acknowledgement stops before. Incoming chunks are put back in order (up to 128
// ahead are held) and every data packet is acknowledged cumulatively. A keep-alive goes out
// after 8 s without sending, numbered in its seq field (1, 2, …); 30 s without fresh word from the
// phone ends the stream, where fresh is new data, an ack of data in flight or a keep-alive
// numbered above the last one heard, so a recorded packet sent again keeps no dead stream open.
//
// Every datagram of the stream, both ways, is tagged with the stream's own key and its sender's
// role (PunchPacket), so this side's own datagrams sent back at it are not the phone's and keep
// nothing open, and nothing recorded from another stream passes. This side answers each open,
// the first and its repeats, with an ack carrying the stream nonce the phone needs for the key.
//
// The phone opens sessions; this side only accepts them. The stream follows a phone that
// changes address, but only on fresh evidence: a data packet not received before, or an ack
// covering data still unacknowledged. A captured packet replayed from elsewhere is handled as
// the duplicate it is and never redirects the stream.
//
// Threads: all state lives on the punch thread. start, send and close may be called from any
// thread and only post work there; receive and the accessors run on it. onBytes and onClosed
// are called on the main thread, in stream order; onTeardown on the punch thread, once, when
// the stream ends for any reason (the listener forgets the session then). An end caused by
// close() reports nothing to onClosed.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "halyard/base/foundation/clock.h"
#include "halyard/base/foundation/main_executor.h"
#include "halyard/phonelink/crypto/crypto.h"
#include "halyard/phonelink/punch/punch_packet.h"
#include "halyard/phonelink/udp/udp_socket.h"
#include "halyard/phonelink/transport/wire_transport.h"

namespace halyard {

namespace punch_limits {
inline constexpr size_t kChunk = PunchPacket::kMaxPayload;
inline constexpr size_t kInFlight = 32;
inline constexpr uint32_t kReorderWindow = 128;
inline constexpr std::chrono::milliseconds kTick{100};
inline constexpr std::chrono::milliseconds kFirstResend{250};
inline constexpr std::chrono::milliseconds kShortestResend{20};
inline constexpr std::chrono::milliseconds kLongestResend{2000};
inline constexpr int kMostSends = 12;
inline constexpr int kDuplicateAcks = 3;
inline constexpr std::chrono::seconds kKeepAlive{8};
inline constexpr std::chrono::seconds kIdle{30};
}  // namespace punch_limits

namespace punch_texts {
inline constexpr std::string_view kTimedOut = "The connection to your Mac timed out.";
inline constexpr std::string_view kLost = "Lost the connection to your Mac.";
}  // namespace punch_texts

// Where a stream's numbers start. Always 1 in use; tests start near the top, where a stream that
// would pass 2^32 - 1 closes instead of wrapping.
struct PunchNumbering {
  uint32_t nextSeq = 1;
  uint32_t expected = 1;
};

class PunchTransport final : public WireTransport, public std::enable_shared_from_this<PunchTransport> {
 public:
  struct Services {
    std::shared_ptr<DatagramSender> socket;  // shared with the listener; never closed here
    MainExecutor& punch;                     // the punch thread
    MainExecutor& main;
    Clock& clock;  // intervals on its continuous time
  };

  // Who the stream is with and how its datagrams are tagged.
  struct Stream {
    PeerEndpoint peer;  // the sender of the open
    uint64_t session = 0;
    crypto::Key32 key{};  // the stream's own key (punchStreamKey)
    DeviceRole own = DeviceRole::mac;  // the side this end sends as
    std::string streamNonce;  // what this computer answers an open with; empty at the phone's end
  };

  // Made by the listener on the punch thread when the phone's open packet arrives.
  static std::shared_ptr<PunchTransport> create(Services services, Stream stream, std::function<void()> onTeardown,
                                                PunchNumbering numbering = {});

  void start() override;
  void send(std::string_view bytes) override;
  void close() override;

  // A datagram of the other end under this stream's key; nothing when it does not check out.
  // Punch thread.
  std::optional<PunchPacket> decode(std::string_view bytes);
  // An authenticated packet of this session (or an open under the channel key) and its sender.
  // Punch thread.
  void receive(const PunchPacket& packet, const PeerEndpoint& sender);

  // Punch thread.
  const PeerEndpoint& peer() const { return peer_; }
  // One source for every punched stream: each was opened by a packet under the channel key, and
  // the address follows the phone, so it says nothing about who is asking.
  std::string source() const override { return "punched"; }
  bool openedUnderPairingKey() const override { return true; }
  uint64_t session() const { return session_; }
  bool closed() const { return closed_; }

  // Use create().
  PunchTransport(Services services, Stream stream, std::function<void()> onTeardown, PunchNumbering numbering);

 private:
  struct InFlight {
    uint32_t seq;
    std::string payload;
    Clock::Duration sentAt;
    int sends;
    int timeouts = 0;  // resends by timer: they set the back-off, fast resends do not
  };

  Clock::Duration now() const { return services_.clock.continuousNow(); }
  uint32_t ackValue() const { return expected_ - 1; }
  void sendPacket(PunchPacket::Kind kind, uint32_t seq, uint32_t ack, std::string_view payload);
  bool isFresh(const PunchPacket& packet) const;
  // `pure`: an ack packet, which the phone sends for every data packet it receives.
  void acknowledge(uint32_t ack, bool pure);
  void resend(InFlight& chunk);
  void measureRoundTrip(const InFlight& chunk);
  Clock::Duration firstResendWait() const;
  void flush();
  std::string takeChunk();
  void handleData(const PunchPacket& packet);
  // Moves `expected_` over the packet that was expected and the held ones that follow it,
  // gathering their bytes; false when that would take it past the last number.
  bool takeInOrder(std::string_view payload, std::string& delivery);
  void deliver(std::string bytes);
  void scheduleTick();
  void tick();
  void shutdown(std::optional<std::string_view> reason, bool notify);

  Services services_;
  PeerEndpoint peer_;
  const uint64_t session_;
  crypto::HmacSha256 tagger_;  // keyed with the stream's key
  const DeviceRole own_;
  const std::string streamNonce_;
  std::function<void()> onTeardown_;

  uint32_t nextSeq_;
  std::deque<InFlight> unacked_;  // in sending order, so in seq order
  // Loss recovery: acks in a row that stopped just before the first unacknowledged chunk, and
  // while a fast resend's recovery runs, the last chunk that was in flight when it began.
  int duplicateAcks_ = 0;
  std::optional<uint32_t> recoverUpTo_;
  // Round-trip estimate (smoothed value and variation) from chunks acknowledged after one send.
  std::optional<Clock::Duration> smoothedRoundTrip_;
  Clock::Duration roundTripVariation_{};
  // Bytes accepted by send and not yet cut into chunks: the pieces as sent (no large copies),
  // the front one read from backlogFront_ on.
  std::deque<std::string> backlog_;
  size_t backlogFront_ = 0;
  Clock::Duration lastSentAt_;

  uint32_t expected_;
  std::map<uint32_t, std::string> reorder_;
  Clock::Duration lastHeardAt_;  // of fresh word from the phone
  uint32_t keepAlivesSent_ = 0;
  uint32_t lastKeepAliveHeard_ = 0;

  std::optional<common::CancelFlag> timer_;
  bool closed_ = false;
};

}  // namespace halyard
