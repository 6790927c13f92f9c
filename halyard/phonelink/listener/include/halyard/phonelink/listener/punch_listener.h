#pragma once
// This machine's end of the punched UDP path to the paired phone. It owns the punch socket and,
// on a 0.25 s tick: learns its public endpoint by STUN and publishes its candidates (every
// 120 s, and at once when STUN reports a new endpoint); reads the phone's record every 5 s for
// its endpoints and dial requests; pings the phone's endpoints so both routers open a mapping
// (every 20 s, every 0.25 s for 30 s after a dial request). Only endpoints the phone vouched for
// under the channel key (the record's endpointsTag) and wrote in the last 10 minutes (its
// endpointsAt) are dialled. Every datagram is authenticated with
// the channel key; an open for a new session makes a PunchTransport, handed to `onStream` on the
// main thread to be served like a TCP connection.
//
// It follows the stored pairing: on "PairingStore.changed" it takes the new channel key; a
// cleared pairing drops the key, closes the punched streams and stops pinging. Bounds keep a
// forged or replayed packet cheap: probe pings and opens carry the phone's clock, and one
// stamped more than 2 minutes from this computer's is ignored, as is a ping no later than the
// last one answered and an open of a session that runs or ended in the last 10 minutes; at most
// 16 sessions run at once, at most 16 of the phone's endpoints are pinged. Each accepted stream
// gets a fresh nonce, sent in the answer to its open, from which both ends draw its key.
// Received datagrams wait for the punch thread in a bounded inbox that drops what does not fit;
// datagrams that fail authentication, stale or repeated ones, and the phone's probes are each
// logged at most once per 10 s.
//
// Threads: state lives on the punch thread; record reads and writes run on workers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halyard/base/foundation/clock.h"
#include "halyard/base/foundation/event_bus.h"
#include "halyard/base/foundation/main_executor.h"
#include "halyard/base/foundation/workers.h"
#include "halyard/base/foundation/log.h"
#include "halyard/phonelink/rendezvous/candidate_publisher.h"
#include "halyard/phonelink/listener/datagram_inbox.h"
#include "halyard/phonelink/udp/local_addresses.h"
#include "halyard/phonelink/pairing/pairing.h"
#include "halyard/phonelink/rendezvous/pairing_cloud.h"
#include "halyard/phonelink/punch/punch_transport.h"
#include "halyard/phonelink/stun/reflexive_probe.h"
#include "halyard/phonelink/udp/udp_socket.h"

namespace halyard {

class PunchListener final : public std::enable_shared_from_this<PunchListener> {
 public:
  static constexpr std::chrono::milliseconds kTick{250};
  static constexpr std::chrono::seconds kStunPeriod{120};
  static constexpr std::chrono::seconds kPublishPeriod{120};
  static constexpr std::chrono::seconds kPollPeriod{5};
  static constexpr std::chrono::seconds kPingPeriod{20};
  static constexpr std::chrono::milliseconds kUrgentPing{250};
  static constexpr std::chrono::seconds kUrgentFor{30};
  static constexpr double kDialFreshSeconds = 30;
  static constexpr double kEndpointsFreshSeconds = 600;
  // How far the clock a probe ping or an open carries may be from this computer's.
  static constexpr double kStampFreshSeconds = 120;
  // How long an ended session is remembered: more than twice the above, so that no open of it
  // is fresh by then.
  static constexpr std::chrono::minutes kReplayWindow{10};
  static constexpr size_t kMostSessions = 16;
  static constexpr size_t kMostPinged = 16;
  // Pongs are capped per second besides, so that this machine cannot be made a reflector.
  static constexpr size_t kMostPongsPerSecond = 8;

  struct Services {
    PairingStore& store;
    EventBus& bus;
    PairingCloud& cloud;
    CandidatePublisher& publisher;
    MainExecutor& punch;  // the punch thread
    MainExecutor& main;
    Workers& workers;
    Clock& clock;
    std::vector<StunServer> stunServers;
    ReflexiveProbe::Resolver resolver = resolveIPv4;
    std::function<std::vector<std::string>()> localAddresses = localIPv4Addresses;
    std::function<PairingResult<std::shared_ptr<UdpSocket>>()> openSocket = UdpSocket::open;
    // Told on the main thread whenever reading the phone's record starts or stops failing: the
    // store's error, or nothing once a read succeeds.
    std::function<void(std::optional<std::string>)> onRendezvous = nullptr;
  };

  static std::shared_ptr<PunchListener> create(Services services);
  ~PunchListener();

  // Set before start; called on the main thread with each accepted stream.
  std::function<void(std::shared_ptr<PunchTransport>)> onStream;

  // Posts the start to the punch thread. Does nothing once running; after a start that found
  // no pairing or could not bind, a later call tries again.
  void start();

  // For tests and the self-test, read on the punch thread.
  uint16_t localPort() const;
  bool running() const { return running_; }
  size_t sessionCount() const { return streams_.size(); }
  const std::vector<PeerEndpoint>& peerCandidates() const { return candidates_; }
  size_t pingsSent() const { return pingsSent_; }

  explicit PunchListener(Services services);  // use create()

 private:
  using Time = Clock::Duration;

  void startOnPunch();
  void scheduleTick();
  void tick();
  void drainInbox();
  void handleDatagram(const std::string& bytes, const PeerEndpoint& sender);
  void answerProbe(const PunchPacket& ping, const PeerEndpoint& sender);
  void accept(const PunchPacket& open, const PeerEndpoint& sender);
  // Whether a ping's or an open's time is near this computer's clock; logs (throttled) when not.
  bool freshStamp(const PunchPacket& packet, const PeerEndpoint& sender);
  void ignoredStale(std::string_view what, const PeerEndpoint& sender);
  void setKey(std::optional<crypto::Key32> key);
  void publishCandidates();
  void pollPeer();
  void applyPeer(std::vector<PeerEndpoint> candidates, std::optional<double> dialRequestedAt);
  void pairingChanged();
  void closeStreams();
  Time now() const { return s_.clock.continuousNow(); }

  Services s_;
  std::shared_ptr<UdpSocket> socket_;
  std::optional<crypto::Key32> key_;
  std::unique_ptr<crypto::HmacSha256> channelTagger_;  // keyed with key_
  std::shared_ptr<ReflexiveProbe> probe_;
  std::map<uint64_t, std::shared_ptr<PunchTransport>> streams_;
  std::map<uint64_t, Time> closedSessions_;  // when each recent session ended
  std::vector<PeerEndpoint> candidates_;
  std::optional<Time> nextStunAt_, nextPublishAt_, nextPollAt_, nextPingAt_;
  Time urgentUntil_{};
  bool urgent_ = false;
  bool running_ = false;
  bool pollInFlight_ = false;
  // What a poll of the phone's record logs; the same outcome again is not logged again.
  struct PollNote {
    bool error = false;
    std::string text;
    bool operator==(const PollNote&) const = default;
  };
  std::optional<PollNote> lastPollNote_;
  std::optional<std::string> rendezvousProblem_;  // as last told to onRendezvous
  void rendezvousRead(std::optional<std::string> problem);
  std::optional<Time> pongSecond_;  // when the current second of pongs began
  size_t pongsThisSecond_ = 0;
  std::shared_ptr<DatagramInbox> inbox_ = std::make_shared<DatagramInbox>();
  long rejected_ = 0;
  LogThrottle rejectedLog_{1, std::chrono::seconds(10)};
  long stale_ = 0;
  LogThrottle staleLog_{1, std::chrono::seconds(10)};
  size_t pingsSent_ = 0;
  double lastPingSent_ = 0;  // the time stamped on this side's last ping
  std::optional<double> lastPingAnswered_;  // the time of the phone's last ping answered
  std::optional<PeerEndpoint> lastProbeSource_;
  LogThrottle probeLog_{1, std::chrono::seconds(10)};
  EventBus::Subscription pairingSubscription_;
  common::CancelFlag timer_;
};

}  // namespace halyard
