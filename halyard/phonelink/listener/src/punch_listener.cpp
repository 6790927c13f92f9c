#include "halyard/phonelink/listener/punch_listener.h"

#include "halyard/base/foundation/log.h"
#include "halyard/phonelink/rendezvous/pairing_session.h"
#include "halyard/phonelink/punch/punch_packet.h"

namespace halyard {

namespace {

std::string joined(const std::vector<PeerEndpoint>& endpoints) {
  std::string text;
  for (const auto& endpoint : endpoints) text += (text.empty() ? "" : ",") + endpoint.description();
  return text.empty() ? "none" : text;
}

bool due(const std::optional<Clock::Duration>& at, Clock::Duration now) { return !at || now >= *at; }

}  // namespace

std::shared_ptr<PunchListener> PunchListener::create(Services services) {
  return std::make_shared<PunchListener>(std::move(services));
}

PunchListener::PunchListener(Services services) : s_(std::move(services)) {
  probe_ = ReflexiveProbe::create({s_.punch, s_.workers}, s_.stunServers, s_.resolver);
}

PunchListener::~PunchListener() {
  timer_.cancel();
  if (socket_) socket_->setOnDatagram(nullptr);
}

void PunchListener::start() {
  std::weak_ptr<PunchListener> weak = weak_from_this();
  s_.punch.post([weak] {
    if (auto self = weak.lock()) self->startOnPunch();
  });
}

uint16_t PunchListener::localPort() const { return socket_ ? socket_->localPort() : 0; }

void PunchListener::startOnPunch() {
  if (running_) return;
  auto key = s_.store.channelKey();
  if (!key) return;
  auto socket = s_.openSocket();
  if (!socket) {
    logError(LogCategory::punch, "punch listener failed to bind: " + socket.error().description());
    return;
  }
  std::weak_ptr<PunchListener> weak = weak_from_this();
  MainExecutor& punch = s_.punch;
  (*socket)->setOnDatagram([weak, &punch, inbox = inbox_](std::string_view bytes, const PeerEndpoint& sender) {
    if (!inbox->push(bytes, sender)) return;
    punch.post([weak] {
      if (auto self = weak.lock()) self->drainInbox();
    });
  });
  socket_ = *socket;
  key_ = *key;
  running_ = true;
  pairingSubscription_ = s_.bus.subscribe("PairingStore.changed", [weak, &punch](const QVariantMap&) {
    punch.post([weak] {
      if (auto self = weak.lock()) self->pairingChanged();
    });
  });
  logInfo(LogCategory::punch, "punch listener up on local port " + std::to_string(socket_->localPort()));
  tick();
}

void PunchListener::scheduleTick() {
  std::weak_ptr<PunchListener> weak = weak_from_this();
  timer_ = s_.punch.postAfter(kTick, [weak] {
    if (auto self = weak.lock()) self->tick();
  });
}

void PunchListener::tick() {
  scheduleTick();
  if (!running_ || !socket_) return;
  const Time t = now();
  if (due(nextStunAt_, t)) {
    nextStunAt_ = t + kStunPeriod;
    probe_->probe(socket_);
  }
  if (due(nextPublishAt_, t)) {
    nextPublishAt_ = t + kPublishPeriod;
    publishCandidates();
  }
  if (due(nextPollAt_, t) && !pollInFlight_ && key_) {
    nextPollAt_ = t + kPollPeriod;
    pollPeer();
  }
  if (due(nextPingAt_, t) && !candidates_.empty() && key_) {
    nextPingAt_ = (urgent_ && t < urgentUntil_) ? t + kUrgentPing : t + kPingPeriod;
    const auto ping = PunchPacket{PunchPacket::Kind::ping, 0, 0, 0, {}}.encode(*key_);
    const size_t count = std::min(candidates_.size(), kMostPinged);
    for (size_t i = 0; i < count; ++i) socket_->send(ping, candidates_[i]);
    pingsSent_ += count;
  }
}

void PunchListener::drainInbox() {
  for (const auto& datagram : inbox_->takeAll()) handleDatagram(datagram.bytes, datagram.sender);
}

void PunchListener::handleDatagram(const std::string& bytes, const PeerEndpoint& sender) {
  if (!running_ || !socket_) return;
  const auto stun = probe_->handle(bytes);
  if (stun.handled) {
    if (stun.changed) publishCandidates();
    return;
  }
  if (!key_) return;
  auto packet = PunchPacket::decode(bytes, *key_);
  if (!packet) {
    ++rejected_;
    if (rejectedLog_.allow(now()))
      logInfo(LogCategory::punch, "dropped unauthenticated datagram (" + std::to_string(rejected_) +
                                      " so far, latest " + std::to_string(bytes.size()) + " bytes from " +
                                      sender.description() + ")");
    return;
  }
  if (packet->session != 0) {
    if (auto it = streams_.find(packet->session); it != streams_.end()) {
      it->second->receive(*packet, sender);
    } else if (packet->kind == PunchPacket::Kind::open) {
      accept(packet->session, sender);
    }
    return;
  }
  if (packet->kind != PunchPacket::Kind::ping) return;
  if (!lastProbeSource_ || *lastProbeSource_ != sender) {
    lastProbeSource_ = sender;
    logInfo(LogCategory::punch, "probe from " + sender.description() + " — answering");
  }
  const Time t = now();
  if (!pongSecond_ || t - *pongSecond_ >= std::chrono::seconds(1)) {
    pongSecond_ = t;
    pongsThisSecond_ = 0;
  }
  if (pongsThisSecond_ >= kMostPongsPerSecond) return;
  ++pongsThisSecond_;
  socket_->send(PunchPacket{PunchPacket::Kind::pong, 0, 0, 0, {}}.encode(*key_), sender);
}

void PunchListener::accept(uint64_t session, const PeerEndpoint& sender) {
  const Time t = now();
  for (auto it = closedSessions_.begin(); it != closedSessions_.end();)
    it = t - it->second >= kReplayWindow ? closedSessions_.erase(it) : std::next(it);
  // A replayed open of a session that just ended must not start it again, and a flood of opens
  // must not make streams without end.
  if (closedSessions_.count(session) || streams_.size() >= kMostSessions) return;
  std::weak_ptr<PunchListener> weak = weak_from_this();
  auto transport = PunchTransport::create({socket_, s_.punch, s_.main, s_.clock}, sender, session, *key_, [weak, session] {
    auto self = weak.lock();
    if (!self) return;
    self->streams_.erase(session);
    self->closedSessions_[session] = self->now();
  });
  streams_[session] = transport;
  transport->start();
  logInfo(LogCategory::punch, "accepted punched stream from " + sender.description());
  s_.main.post([weak, transport] {
    auto self = weak.lock();
    if (self && self->onStream) self->onStream(transport);
  });
}

void PunchListener::publishCandidates() {
  if (!socket_) return;
  auto list = candidateList(socket_->localPort(), probe_->reflexive(), s_.localAddresses());
  CandidatePublisher& publisher = s_.publisher;
  PairingCloud& cloud = s_.cloud;
  s_.workers.run([&publisher, &cloud, list = std::move(list)](const common::CancelFlag&) mutable {
    publisher.publish(std::move(list), cloud);
  });
}

void PunchListener::pollPeer() {
  pollInFlight_ = true;
  std::weak_ptr<PunchListener> weak = weak_from_this();
  PairingCloud& cloud = s_.cloud;
  PairingStore& store = s_.store;
  MainExecutor& punch = s_.punch;
  Clock& clock = s_.clock;
  s_.workers.run([weak, &cloud, &store, &punch, &clock](const common::CancelFlag&) {
    // Ends the poll on the punch thread; `problem` is the store's error, when reading failed.
    auto finish = [weak, &punch](std::function<void(PunchListener&)> then,
                                 std::optional<std::string> problem = std::nullopt) {
      punch.post([weak, then = std::move(then), problem = std::move(problem)] {
        auto self = weak.lock();
        if (!self) return;
        self->pollInFlight_ = false;
        self->rendezvousRead(problem);
        if (then) then(*self);
      });
    };
    bool unreadable = false;
    auto fetched = cloud.fetch(DeviceRole::mac, &unreadable);
    if (!fetched) {
      logError(LogCategory::punch, "peer fetch failed: " + fetched.error().description());
      return finish(nullptr, fetched.error().description());
    }
    if (!*fetched) {
      if (unreadable)
        logError(LogCategory::punch, "the phone's rendezvous record does not read — ignoring it");
      else
        logInfo(LogCategory::punch, "no peer record yet — phone hasn't published");
      return finish(nullptr);
    }
    const PeerRecord& phone = **fetched;
    const auto paired = store.load();
    const auto key = store.channelKey();
    if (!paired || paired->pubKeyAgreement != phone.pubKeyAgreement) {
      if (paired)
        logError(LogCategory::punch, "rendezvous record belongs to '" + logSafe(phone.deviceName) +
                                         "', not the paired '" + logSafe(paired->name) +
                                         "' — ignoring its addresses. Re-pair to take the record back.");
      return finish([](PunchListener& self) { self.candidates_.clear(); });
    }
    // Only what the phone vouched for under the pairing key, and only for a while after it wrote
    // it: otherwise whoever can write the record could aim this machine's pings anywhere.
    const double age = referenceSeconds(clock.wallNow()) - phone.endpointsAt.value_or(0);
    if (!key || !endpointsVouched(*key, phone) || age >= kEndpointsFreshSeconds) {
      const bool vouched = key && endpointsVouched(*key, phone);
      return finish([vouched](PunchListener& self) {
        if (!self.candidates_.empty() || self.unvouchedLogged_ != !vouched) {
          logInfo(LogCategory::punch, vouched ? "the phone's endpoints are stale — not dialling them"
                                              : "the phone's endpoints are not vouched for by the pairing key — "
                                                "not dialling them");
          self.unvouchedLogged_ = !vouched;
        }
        self.candidates_.clear();
      });
    }
    auto candidates = parsePeerEndpoints(phone.endpointList);
    finish([candidates = std::move(candidates), dial = phone.connectRequestedAt](PunchListener& self) mutable {
      self.applyPeer(std::move(candidates), dial);
    });
  });
}

void PunchListener::rendezvousRead(std::optional<std::string> problem) {
  if (problem == rendezvousProblem_) return;
  rendezvousProblem_ = problem;
  if (!s_.onRendezvous) return;
  s_.main.post([report = s_.onRendezvous, problem = std::move(problem)] { report(problem); });
}

void PunchListener::applyPeer(std::vector<PeerEndpoint> candidates, std::optional<double> dialRequestedAt) {
  if (candidates != candidates_) {
    candidates_ = std::move(candidates);
    logInfo(LogCategory::punch, "phone candidates: " + joined(candidates_));
    nextPingAt_.reset();
  }
  if (!dialRequestedAt) return;
  const double age = referenceSeconds(s_.clock.wallNow()) - *dialRequestedAt;
  if (age >= kDialFreshSeconds) return;
  const Time t = now();
  if (!urgent_ || urgentUntil_ < t)
    logInfo(LogCategory::punch, "phone is dialling (request " + std::to_string(static_cast<long>(age)) +
                                    "s old) — punching at " + joined(candidates_));
  urgent_ = true;
  urgentUntil_ = t + kUrgentFor;
  nextPingAt_.reset();
}

void PunchListener::pairingChanged() {
  auto key = s_.store.channelKey();
  if (key) {
    if (key_ && *key_ != *key) closeStreams();  // streams keyed by the old pairing end with it
    key_ = *key;
    return;
  }
  key_.reset();
  candidates_.clear();
  closeStreams();
}

void PunchListener::closeStreams() {
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [session, transport] : streams) {
    closedSessions_[session] = now();
    transport->close();
  }
}

}  // namespace halyard
