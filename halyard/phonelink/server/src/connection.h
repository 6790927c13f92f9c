#pragma once
// One phone-link stream, from the challenge to the close. Private to the server.

#include <memory>
#include <optional>
#include <string>

#include "halyard/phonelink/server/agent_server.h"
#include "halyard/phonelink/wire/line_framer.h"
#include "halyard/phonelink/wire/secure_channel.h"

namespace halyard {

class Connection final : public TurnSink, public std::enable_shared_from_this<Connection> {
 public:
  Connection(const AgentServer::Services& services, BackendFactory makeBackend,
             std::shared_ptr<WireTransport> transport, std::shared_ptr<WaitingRoom> room,
             std::shared_ptr<LogThrottle> authFailures, Clock::Duration arrivedAt);

  // Keeps itself alive until its stream ends, writes the challenge and arms the time limits.
  void start();
  // Seals and writes one event; dropped before authentication or when it cannot be sealed.
  void send(const wire::Event& event) override;
  std::string owner() const override { return phoneKey_; }
  // The server is going: the stream's events stop reaching this connection, and it ends as if
  // closed. The stream itself is left to its owner, whose services may already be gone.
  void abandon();
  // Ends the stream from this side (a stranger displaced by a newcomer, an unpaired phone).
  void close() { closeItself(); }
  // Ends an authenticated connection whose phone key is not `storedKey` (empty: none stored).
  void pairingChanged(std::string_view storedKey);

  bool awaitingAuthentication() const { return waiting_ && !closed_; }
  const std::string& source() const { return source_; }
  bool openedUnderPairingKey() const { return transport_->openedUnderPairingKey(); }
  // Whether the peer has sent anything at all.
  bool heardFrom() const { return heard_; }
  // When it arrived, on the server's monotonic clock.
  Clock::Duration arrivedAt() const { return arrivedAt_; }

 private:
  void receive(std::string_view bytes);
  void handleLine(std::string_view line);
  void handleAuth(std::string_view line);
  void refuse(std::string_view text);
  void dispatch(const wire::Request& request);
  void sendStatus();
  // Closing from this side: not every stream reports an end it caused, so the closing step runs
  // here as well (once).
  void closeItself();
  void closed();
  void leaveWaiting();
  // Seals and writes one event without counting it as a reply to the phone.
  void write(const wire::Event& event);
  void armIdleCheck();

  AgentServer::Services services_;  // references to what outlives every connection
  BackendFactory makeBackend_;
  std::shared_ptr<WireTransport> transport_;
  std::shared_ptr<WaitingRoom> room_;
  std::shared_ptr<LogThrottle> authFailures_;
  std::string source_;
  wire::LineFramer framer_;
  std::string serverNonce_;
  std::optional<wire::SecureChannel> channel_;
  std::shared_ptr<Connection> retain_;  // itself while its stream is open
  bool announced_ = false;
  bool waiting_ = true;  // counted among the connections awaiting authentication
  bool refused_ = false;
  bool closed_ = false;
  bool heard_ = false;
  Clock::Duration arrivedAt_;
  std::optional<common::CancelFlag> authTimer_;
  std::optional<common::CancelFlag> silenceTimer_;  // for a stranger that sends nothing
  std::string phoneKey_;  // the stored phone key this connection authenticated with
  // The phone sent a line or was sent a reply since the last idle check; the checks in a row
  // that found neither.
  bool active_ = false;
  int quietChecks_ = 0;
  std::optional<common::CancelFlag> idleTimer_;
};

}  // namespace halyard
