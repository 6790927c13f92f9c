/*
 * Carries one phone stream through its whole life. start() sends a plain challenge; receive() cuts
 * the bytes into lines, which go to handleAuth() until channel_ exists and after that are opened
 * and passed to dispatch(). Chat and resume requests are posted to LiveTurns on the main executor,
 * and their events come back through send(), which seals them. Whichever side ends the stream, the
 * end runs through closed(), which does its work once: it frees the waiting place, cancels the
 * timers and lets go of retain_.
 */
#include "connection.h"

#include "halyard/base/foundation/log.h"
#include "halyard/base/foundation/uuid.h"
#include "halyard/phonelink/wire/security.h"

namespace halyard {

// source_ is read from the member transport_, because the parameter has already been moved from;
// this works only while transport_ is declared before source_.
Connection::Connection(const AgentServer::Services& services, BackendFactory makeBackend,
                       std::shared_ptr<WireTransport> transport, std::shared_ptr<WaitingRoom> room,
                       std::shared_ptr<LogThrottle> authFailures, Clock::Duration arrivedAt)
    : services_(services),
      makeBackend_(std::move(makeBackend)),
      transport_(std::move(transport)),
      room_(std::move(room)),
      authFailures_(std::move(authFailures)),
      source_(transport_->source()),
      serverNonce_(wire::security::makeNonce()),
      arrivedAt_(arrivedAt) {}

void Connection::start() {
  // Needs the object to be owned by a shared_ptr already. The callbacks below hold weak pointers,
  // so retain_ alone keeps the connection alive, and clearing it is enough to free it.
  retain_ = shared_from_this();
  std::weak_ptr<Connection> weak = weak_from_this();
  transport_->onBytes = [weak](std::string_view bytes) {
    if (const auto self = weak.lock()) self->receive(bytes);
  };
  transport_->onClosed = [weak](std::optional<std::string>) {
    if (const auto self = weak.lock()) self->closed();
  };
  transport_->start();
  // The stream may end while it is being started, and then there is nobody to challenge and no
  // timer to arm.
  if (closed_) return;
  if (serverNonce_.empty()) {  // no random source: no handshake can be safe
    closeItself();
    return;
  }
  transport_->send(wire::Event::challenge(serverNonce_).plainLine());
  authTimer_ = services_.main.postAfter(link_limits::kAuthTimeout, [weak] {
    if (const auto self = weak.lock(); self && !self->channel_) self->closeItself();
  });
  // A punched stream's peer holds the key and may be slow to get a line through; a stranger on
  // TCP that says nothing only holds a place.
  if (!transport_->openedUnderPairingKey())
    silenceTimer_ = services_.main.postAfter(drawnUpToTwice(link_limits::kSilentStranger), [weak] {
      if (const auto self = weak.lock(); self && !self->heard_) self->closeItself();
    });
}

void Connection::send(const wire::Event& event) {
  if (closed_ || !channel_) return;
  // A reply counts as activity, so a long answer keeps the connection open while the phone itself
  // is silent.
  active_ = true;
  write(event);
}

void Connection::write(const wire::Event& event) {
  if (const auto line = channel_->seal(event.toJson())) transport_->send(*line);
}

void Connection::receive(std::string_view bytes) {
  if (closed_) return;
  heard_ = true;
  const auto self = shared_from_this();  // a line may end the stream and release this
  for (const std::string_view line : framer_.feed(bytes)) {
    if (closed_) return;
    // Worked out again for each line, because an auth line may create the channel and the next
    // line of the same batch then falls under the other limit.
    const size_t limit = channel_ ? link_limits::kLineAfterAuth : link_limits::kLineBeforeAuth;
    if (line.size() > limit) {
      closeItself();
      return;
    }
    handleLine(line);
  }
  // What is left has no line end yet. It is held to the same limit, so an endless line cannot fill
  // the buffer.
  if (!closed_ && framer_.buffered() > (channel_ ? link_limits::kLineAfterAuth : link_limits::kLineBeforeAuth))
    closeItself();
}

void Connection::handleLine(std::string_view line) {
  // After a refusal the stream stays open for a short while, but its further lines are ignored.
  if (refused_) return;
  if (!channel_) {
    handleAuth(line);
    return;
  }
  const auto plaintext = channel_->open(line);
  const auto request = plaintext ? wire::Request::fromJson(*plaintext) : std::nullopt;
  if (!request) {
    logError(LogCategory::server, "dropping connection: undecryptable or malformed frame");
    closeItself();
    return;
  }
  active_ = true;
  dispatch(*request);
}

void Connection::handleAuth(std::string_view line) {
  const auto auth = wire::Auth::fromJson(line);
  if (!auth || auth->kind != "auth") return refuse(refusals::kExpectedAuth);
  const auto device = services_.pairing.load();
  if (!device) return refuse(refusals::kNotPaired);
  const auto channelKey = services_.pairing.channelKey();
  if (!channelKey) return refuse(refusals::kNotPaired);
  // The tag is checked against this connection's own nonce, so a tag made for an earlier challenge
  // does not match.
  if (!wire::security::verifyTag(auth->tag, *channelKey, serverNonce_, auth->nonce, auth->name)) {
    size_t held = 0;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    // `held` receives the number of failures kept out of the log since the last line, so with 3 of
    // them the line ends in "(3 more not logged)".
    if (authFailures_->allow(now, &held))
      logError(LogCategory::server, "auth failed for '" + logSafe(auth->name) + "'" +
                                        (held ? " (" + std::to_string(held) + " more not logged)" : ""));
    return refuse(refusals::kWrongDevice);
  }
  // Must be set before any request is handled: owner() returns it, and LiveTurns uses it to tell
  // whose turn it is.
  phoneKey_ = device->pubKeyAgreement;
  // From here on lines are sealed both ways. The key mixes both nonces, so each connection gets
  // its own.
  channel_.emplace(wire::security::sessionKey(*channelKey, serverNonce_, auth->nonce), wire::ChannelSide::mac);
  leaveWaiting();
  room_->displacedLately.erase(sourceGroup(source_));  // not a stranger
  if (authTimer_) authTimer_->cancel();
  // Makes closed() report connectionClosed only where connectionOpened was reported.
  announced_ = true;
  PhoneLinkMonitor& monitor = services_.monitor;
  services_.main.post([&monitor, name = auth->name] { monitor.connectionOpened(name); });
  logInfo(LogCategory::server, "authenticated '" + logSafe(auth->name) + "'");
  write(wire::Event::ready());  // this side's own word: the phone's silence starts with its auth line
  armIdleCheck();
}

// Does not close at once, which leaves time for the two lines to go out. The connection keeps its
// waiting place until the close, and the timer holds the transport itself so that it is closed
// even if the connection has gone.
void Connection::refuse(std::string_view text) {
  transport_->send(wire::Event::failed(std::string(text)).plainLine());
  transport_->send(wire::Event::done().plainLine());
  refused_ = true;
  std::weak_ptr<Connection> weak = weak_from_this();
  services_.main.postAfter(link_limits::kRefusalClose, [weak, transport = transport_] {
    if (const auto self = weak.lock())
      self->closeItself();
    else
      transport->close();
  });
}

void Connection::dispatch(const wire::Request& request) {
  const std::string kind = request.kind.value_or("chat");
  if (kind == "status") {
    sendStatus();
  } else if (kind == "chat") {
    const size_t turns = request.history ? request.history->size() : 0;
    logInfo(LogCategory::server, "request: " + std::to_string(turns) + " turns");
    const std::string id = request.turn.value_or(Uuid::random().toString());
    LiveTurns& registry = services_.turns;
    // Holds the connection until the turn has started; the turn itself refers to its sink only
    // weakly.
    services_.main.post([self = shared_from_this(), &registry, id, request] {
      registry.start(id, request, self->makeBackend_, self);
    });
  } else if (kind == "resume") {
    if (!request.turn) return send(wire::Event::unknown());
    LiveTurns& registry = services_.turns;
    // Without a starting point the whole turn is replayed.
    const int64_t from = request.from.value_or(0);
    services_.main.post([self = shared_from_this(), &registry, id = *request.turn, from] {
      if (registry.resume(id, from, self)) {
        logInfo(LogCategory::server, "resumed turn from event " + std::to_string(from));
      } else {
        logInfo(LogCategory::server, "resume: no such turn");
        self->send(wire::Event::unknown());
      }
    });
  } else {
    send(wire::Event::failed(std::string(refusals::kUnknownRequest)));
    send(wire::Event::done());
  }
}

void Connection::sendStatus() {
  IndexSource& source = services_.index;
  std::weak_ptr<Connection> weak = weak_from_this();
  runThen(
      services_.workers, services_.main, [&source](const common::CancelFlag& flag) { return source.fetch(&flag); },
      [weak](IndexStatus status) {
        const auto self = weak.lock();
        if (!self) return;
        // The phone cannot open this machine's files.
        for (auto& item : status.recentDocuments) item.fileURL.reset();
        self->send(wire::Event::statusReport(std::move(status)));
        self->send(wire::Event::done());
      });
}

void Connection::closeItself() {
  if (closed_) return;
  const auto self = shared_from_this();
  // The transport may call onClosed from inside close(); closed() then returns early the second
  // time.
  transport_->close();
  closed();
}

void Connection::abandon() {
  transport_->onBytes = nullptr;
  transport_->onClosed = nullptr;
  closed();
}

void Connection::closed() {
  if (closed_) return;
  closed_ = true;
  leaveWaiting();
  if (authTimer_) authTimer_->cancel();
  if (silenceTimer_) silenceTimer_->cancel();
  if (idleTimer_) idleTimer_->cancel();
  if (announced_) {
    announced_ = false;
    PhoneLinkMonitor& monitor = services_.monitor;
    services_.main.post([&monitor] { monitor.connectionClosed(); });
  }
  // Released after the current call returns: this may be running inside its own stream's call.
  services_.main.post([released = std::move(retain_)] {});
}

void Connection::pairingChanged(std::string_view storedKey) {
  // A connection not yet authenticated is left alone, since handleAuth() loads the pairing afresh.
  if (closed_ || !channel_ || storedKey == phoneKey_) return;
  logInfo(LogCategory::server, "closing the connection of a phone that is no longer paired");
  closeItself();
}

void Connection::armIdleCheck() {
  std::weak_ptr<Connection> weak = weak_from_this();
  idleTimer_ = services_.main.postAfter(link_limits::kIdleCheck, [weak] {
    const auto self = weak.lock();
    if (!self || self->closed_) return;
    // If the check ran every minute and the limit were three, the third quiet check in a row would
    // close the connection (1 and 2 are below 3, 3 is not). As activity may fall anywhere between
    // two checks, the real silence would be three to four minutes.
    self->quietChecks_ = self->active_ ? 0 : self->quietChecks_ + 1;
    self->active_ = false;
    if (self->quietChecks_ * link_limits::kIdleCheck < link_limits::kIdleAfterAuth) {
      self->armIdleCheck();
      return;
    }
    logInfo(LogCategory::server, "closing an idle connection");
    self->closeItself();
  });
}

void Connection::leaveWaiting() {
  if (!waiting_) return;
  waiting_ = false;
  if (room_->awaiting > 0) --room_->awaiting;
}

}  // namespace halyard
