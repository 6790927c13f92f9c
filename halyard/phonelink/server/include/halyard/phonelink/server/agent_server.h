#pragma once
// This machine's end of the phone link: a TCP listener on every interface, and one connection
// per stream (TCP now, punched UDP streams through accept()). A connection sends its challenge,
// checks the phone's tag with the channel key of the stored pairing, answers "ready" under the
// session key, then opens each sealed request: chat turns and resumes go to the turn registry,
// status requests to the index source. The monitor hears of authenticated phones arriving and
// leaving.
//
// An unauthenticated peer is held short: a line over 64 KiB before authentication (64 MiB
// after: a history carries pictures), no authentication 10 s after the challenge, or not a
// byte 3 to 6 s after it (drawn for each connection) closes the connection without a reply, and
// after a refusal further lines are ignored until the close.
//
// At most 4 connections from one source and 32 in all wait for authentication. A newcomer over
// the first limit ends the oldest waiting one of its own source, so a stranger opening
// connections in a loop only ever displaces itself. Over the second it ends the oldest waiting
// one that has had a quarter of a second for its handshake, one that has sent nothing first,
// or, when every one is newer than that, waits beside them (64 in all at most). Each source
// group (an address; an IPv6 /64 counts as one) may take a place so once in one to two seconds
// (drawn), until one of its connections authenticates; a newcomer that may not is closed at
// once. So the paired phone's connection keeps its place for its handshake however many
// strangers arrive meanwhile, and strangers on many addresses cannot take every place that comes
// free before the phone does; the drawn times keep strangers that arrived together from coming
// back together. A connection that has authenticated, or a punched stream (opened under the
// pairing key), is never displaced. Failed authentications are logged at most 5 per 10 s.
//
// An authenticated connection belongs to the phone key it proved: a save or clear of the stored
// pairing that leaves another key (or none) ends it at once, and so does 10 minutes in which the
// phone sent no line and was sent no reply (checked every 30 s, so it ends within 10.5).
//
// Main thread only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "halyard/base/foundation/clock.h"
#include "halyard/base/foundation/log.h"
#include "halyard/base/foundation/main_executor.h"
#include "halyard/base/foundation/workers.h"
#include "halyard/library/index_source/index_source.h"
#include "halyard/phonelink/server/live_turns.h"
#include "halyard/phonelink/pairing/pairing.h"
#include "halyard/phonelink/monitor/phone_link_monitor.h"
#include "halyard/phonelink/server/service_advertiser.h"
#include "halyard/phonelink/transport/wire_transport.h"

class QTcpServer;

namespace halyard {

class PunchListener;
class Connection;

// What the server and its connections share about the connections waiting to authenticate.
struct WaitingRoom {
  size_t awaiting = 0;
  // Source groups (sourceGroup) that took a place from another source lately (one to two
  // seconds); a group leaves early when one of its connections authenticates.
  std::set<std::string> displacedLately;
};

namespace link_limits {
inline constexpr size_t kLineBeforeAuth = 64 * 1024;
inline constexpr size_t kLineAfterAuth = 64 * 1024 * 1024;
inline constexpr std::chrono::seconds kAuthTimeout{10};
inline constexpr std::chrono::seconds kSilentStranger{3};  // to 6: a TCP peer that sent nothing yet
inline constexpr std::chrono::milliseconds kRefusalClose{500};
inline constexpr size_t kAwaitingAuth = 32;
inline constexpr size_t kAwaitingCeiling = 64;  // when every waiting one is too new to displace
inline constexpr size_t kAwaitingPerSource = 4;
inline constexpr std::chrono::milliseconds kHandshakeGrace{250};  // before a newcomer may displace it
inline constexpr std::chrono::seconds kDisplacePeriod{1};  // to 2: a source group's turn to take a place
inline constexpr std::chrono::minutes kIdleAfterAuth{10};
inline constexpr std::chrono::seconds kIdleCheck{30};
}  // namespace link_limits

namespace refusals {
inline constexpr std::string_view kExpectedAuth = "Expected authentication.";
inline constexpr std::string_view kNotPaired =
    "This computer isn't paired with a phone yet. Open Bramble Settings → Devices on the computer to pair.";
inline constexpr std::string_view kWrongDevice = "This device isn't paired with this Mac.";
inline constexpr std::string_view kUnknownRequest = "Unknown request.";
}  // namespace refusals

// Whose displacements are counted together: an IPv4 address (also when mapped into IPv6), the
// /64 of an IPv6 one (a single host can take any number of addresses in its own), else the
// source as it is.
std::string sourceGroup(const std::string& source);
// From `least` to twice that, drawn afresh each call: for times that strangers who arrived
// together must not all reach together.
std::chrono::milliseconds drawnUpToTwice(std::chrono::milliseconds least);

class AgentServer {
 public:
  struct Services {
    const PairingStore& pairing;
    IndexSource& index;
    LiveTurns& turns;
    PhoneLinkMonitor& monitor;
    MainExecutor& main;
    Workers& workers;
    ServiceAdvertiser& advertiser;
    // Read for how long connections have waited (the system's clock when none is given): a
    // timer would run late on a loop that strangers keep busy.
    const Clock* clock = nullptr;
  };

  AgentServer(Services services, BackendFactory makeBackend, uint16_t port = wire::kPort);
  ~AgentServer();
  AgentServer(const AgentServer&) = delete;
  AgentServer& operator=(const AgentServer&) = delete;

  // The punched path whose streams this server serves like TCP ones; set before start.
  void setPunchListener(std::shared_ptr<PunchListener> listener) { punch_ = std::move(listener); }
  // Hands the punch listener's streams to accept() and starts it (it starts at most once), then
  // opens the TCP listener unless it is open already; a failure is logged and a later call
  // retries.
  void start();
  // Runs a connection over a stream from any source.
  void accept(std::shared_ptr<WireTransport> transport);

  bool listening() const;
  // The port listened on (the one the system chose when asked for 0); 0 when not listening.
  uint16_t port() const;
  size_t awaitingAuthentication() const { return room_->awaiting; }

 private:
  // Ends the authenticated connections of a phone that is no longer the stored one.
  void pairingChanged();
  // Makes room for one more connection from `source` that waits for authentication; false
  // when there is none to be had for it.
  bool makeRoomFor(const std::string& source);
  Clock::Duration now() const;

  Services services_;
  BackendFactory makeBackend_;
  uint16_t requestedPort_;
  std::unique_ptr<QTcpServer> listener_;
  std::shared_ptr<WaitingRoom> room_ = std::make_shared<WaitingRoom>();
  std::shared_ptr<PunchListener> punch_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // held weakly by the punch hand-over
  // Ended when the server goes: a connection's services are the server's, so none may outlive it.
  std::vector<std::weak_ptr<Connection>> connections_;  // in order of arrival
  std::shared_ptr<LogThrottle> authFailures_ = std::make_shared<LogThrottle>(5, std::chrono::seconds(10));
  EventBus::Subscription pairingChanges_;
};

}  // namespace halyard
