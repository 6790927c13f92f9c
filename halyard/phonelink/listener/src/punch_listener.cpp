/*
 * Runs one UDP socket from a tick that reschedules itself and from an inbox drain, both on the
 * punch thread. The tick starts STUN probes, publishing, polls and pings. A poll reads the record
 * on a worker and posts its outcome back, where applyPeer sets the endpoints that later pings go
 * to. The drain tries each datagram as STUN, then under a live stream's key, then under the
 * channel key, and may end in answerProbe or accept. Callbacks that touch the listener hold it
 * weakly, so they do nothing once it is gone.
 */
#include "halyard/phonelink/listener/punch_listener.h"

#include <cmath>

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

// A time not set yet counts as due. So the first tick does its work at once, and resetting a time
// brings that work forward to the next tick.
bool due(const std::optional<Clock::Duration>& at, Clock::Duration now) { return !at || now >= *at; }

}  // namespace

// The instance must be owned by a shared_ptr: otherwise weak_from_this() gives an empty pointer
// and the posted callbacks would do nothing.
std::shared_ptr<PunchListener> PunchListener::create(Services services) {
  return std::make_shared<PunchListener>(std::move(services));
}

PunchListener::PunchListener(Services services) : s_(std::move(services)) {
  // Built from s_, as the services parameter has been moved from by now.
  probe_ = ReflexiveProbe::create({s_.punch, s_.workers}, s_.stunServers, s_.resolver);
}

PunchListener::~PunchListener() {
  timer_.cancel();
  // The socket is held by shared pointer and may outlive the listener, so its handler is taken off
  // here.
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
  // The socket's callback captures the executor and the inbox themselves, so the reader thread
  // touches no member of the listener. A drain it posts now waits until this method is done, and
  // so finds the socket, key and running_ set.
  MainExecutor& punch = s_.punch;
  (*socket)->setOnDatagram([weak, &punch, inbox = inbox_](std::string_view bytes, const PeerEndpoint& sender) {
    if (!inbox->push(bytes, sender)) return;
    punch.post([weak] {
      if (auto self = weak.lock()) self->drainInbox();
    });
  });
  socket_ = *socket;
  setKey(*key);
  running_ = true;
  pairingSubscription_ = s_.bus.subscribe("PairingStore.changed", [weak, &punch](const QVariantMap&) {
    // Passed on to the punch thread, whichever thread the event arrives on, because the key and
    // the streams are used there.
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
  // Scheduled before the early return, so the tick goes on even when there is nothing to do.
  scheduleTick();
  if (!running_ || !socket_) return;
  const Time t = now();
  if (due(nextStunAt_, t)) {
    nextStunAt_ = t + kStunPeriod;
    // The answer comes back through the same socket as an ordinary datagram; handleDatagram gives
    // it to the probe.
    probe_->probe(socket_);
  }
  if (due(nextPublishAt_, t)) {
    nextPublishAt_ = t + kPublishPeriod;
    publishCandidates();
  }
  // Polls never overlap. The 5 s count from the start of a poll, so after one that took 12 s the
  // next tick starts another.
  if (due(nextPollAt_, t) && !pollInFlight_ && key_) {
    nextPollAt_ = t + kPollPeriod;
    pollPeer();
  }
  if (due(nextPingAt_, t) && !candidates_.empty() && key_) {
    // The burst ends by time alone, as urgent_ is not cleared. At full rate, 16 endpoints pinged
    // every 0.25 s make about 64 pings a second.
    nextPingAt_ = (urgent_ && t < urgentUntil_) ? t + kUrgentPing : t + kPingPeriod;
    const size_t count = std::min(candidates_.size(), kMostPinged);
    // If the clock reads 1000.0 for two candidates in a row, the second ping is stamped
    // 1000.000001; after the clock steps back, stamps go on from the last one in the same way.
    for (size_t i = 0; i < count; ++i) {
      // Each ping is later than the one before, as the phone only answers those.
      lastPingSent_ = std::max(referenceSeconds(s_.clock.wallNow()), lastPingSent_ + 1e-6);
      socket_->send(PunchPacket{PunchPacket::Kind::ping, 0, 0, 0, PunchPacket::timePayload(lastPingSent_)}.encode(
                        *channelTagger_, DeviceRole::mac),
                    candidates_[i]);
    }
    pingsSent_ += count;
  }
}

// Key and tagger change together. Code that has checked key_ dereferences channelTagger_ without a
// check of its own.
void PunchListener::setKey(std::optional<crypto::Key32> key) {
  key_ = key;
  channelTagger_ = key ? std::make_unique<crypto::HmacSha256>(crypto::view(*key)) : nullptr;
}

void PunchListener::drainInbox() {
  // The batch is taken out first, so the inbox is not locked during authentication and the reader
  // can go on filling it.
  for (const auto& datagram : inbox_->takeAll()) handleDatagram(datagram.bytes, datagram.sender);
}

void PunchListener::handleDatagram(const std::string& bytes, const PeerEndpoint& sender) {
  if (!running_ || !socket_) return;
  // STUN answers are not made with the channel key, so they are tried first. This also comes
  // before the key check, so the public endpoint is still learned while no phone is paired.
  const auto stun = probe_->handle(bytes);
  if (stun.handled) {
    if (stun.changed) publishCandidates();
    return;
  }
  if (!key_) return;
  // A live stream's datagrams are under its own key; only its repeated opens are under the
  // channel key.
  const auto claimed = PunchPacket::claimedSession(bytes);
  // The session number is not authenticated yet; it only selects which key to try. Session 0 marks
  // probes and never names a stream.
  const auto stream = claimed && *claimed != 0 ? streams_.find(*claimed) : streams_.end();
  if (stream != streams_.end()) {
    // When the stream's key does not fit, the datagram falls through to the channel key, where
    // only an open is accepted for a session.
    if (auto packet = stream->second->decode(bytes)) {
      stream->second->receive(*packet, sender);
      return;
    }
  } else if (claimed && closedSessions_.count(*claimed)) {
    return;  // a straggler of a stream that ended: its key is gone, and no open of it is taken
  }
  auto packet = PunchPacket::decode(bytes, *channelTagger_, DeviceRole::phone);
  if (!packet) {
    ++rejected_;
    if (rejectedLog_.allow(now()))
      logInfo(LogCategory::punch, "dropped unauthenticated datagram (" + std::to_string(rejected_) +
                                      " so far, latest " + std::to_string(bytes.size()) + " bytes from " +
                                      sender.description() + ")");
    return;
  }
  if (packet->session != 0) {
    if (packet->kind != PunchPacket::Kind::open) return;
    // A repeated open goes to the running stream, so the session does not get a second transport
    // with another nonce.
    if (stream != streams_.end()) {
      if (freshStamp(*packet, sender)) stream->second->receive(*packet, sender);
    } else {
      accept(*packet, sender);
    }
    return;
  }
  // Other kinds with session 0, such as the phone's pongs, need no reply.
  if (packet->kind == PunchPacket::Kind::ping) answerProbe(*packet, sender);
}

bool PunchListener::freshStamp(const PunchPacket& packet, const PeerEndpoint& sender) {
  const auto stamp = PunchPacket::payloadTime(packet.payload);
  // The clock may differ either way: 120 s passes, 121 s does not. A payload without a time counts
  // as stale, so after true the caller may dereference payloadTime.
  if (stamp && std::abs(*stamp - referenceSeconds(s_.clock.wallNow())) <= kStampFreshSeconds) return true;
  ignoredStale(packet.kind == PunchPacket::Kind::open ? "an open not stamped within 2 minutes of this computer's clock"
                                                      : "a probe not stamped within 2 minutes of this computer's clock",
               sender);
  return false;
}

void PunchListener::ignoredStale(std::string_view what, const PeerEndpoint& sender) {
  ++stale_;
  if (staleLog_.allow(now()))
    logInfo(LogCategory::punch, "ignored a stale or repeated punch datagram (" + std::to_string(stale_) +
                                    " so far, latest " + std::string(what) + ", from " + sender.description() + ")");
}

void PunchListener::answerProbe(const PunchPacket& ping, const PeerEndpoint& sender) {
  if (!freshStamp(ping, sender)) return;
  const double stamp = *PunchPacket::payloadTime(ping.payload);
  // An equal stamp is a repeat. Once a ping stamped 1000.5 has been taken, one stamped 1000.2 that
  // arrives late is ignored, whatever address it comes from.
  if (lastPingAnswered_ && stamp <= *lastPingAnswered_) return ignoredStale("a probe answered before", sender);
  lastPingAnswered_ = stamp;
  const Time t = now();
  if ((!lastProbeSource_ || *lastProbeSource_ != sender) && probeLog_.allow(t))
    logInfo(LogCategory::punch, "probe from " + sender.description() + " — answering");
  lastProbeSource_ = sender;
  // A window opens with the first ping after the last one ran out. If it began at 10.0 s and its
  // eighth pong left at 10.4 s, pings get no answer until 11.0 s.
  if (!pongSecond_ || t - *pongSecond_ >= std::chrono::seconds(1)) {
    pongSecond_ = t;
    pongsThisSecond_ = 0;
  }
  if (pongsThisSecond_ >= kMostPongsPerSecond) return;
  ++pongsThisSecond_;
  // The pong gives the ping's own time back, so the phone can tell it answers that ping.
  socket_->send(PunchPacket{PunchPacket::Kind::pong, 0, 0, 0, ping.payload}.encode(*channelTagger_, DeviceRole::mac),
                sender);
}

void PunchListener::accept(const PunchPacket& open, const PeerEndpoint& sender) {
  // Relies on handleDatagram having checked that key_ is set and authenticated the open.
  const uint64_t session = open.session;
  const Time t = now();
  // Forgets sessions past the replay window. An open taken at 12:00 can be stamped 12:02 at most
  // and so stays fresh until 12:04, while its session is remembered until 12:10 or later.
  for (auto it = closedSessions_.begin(); it != closedSessions_.end();)
    it = t - it->second >= kReplayWindow ? closedSessions_.erase(it) : std::next(it);
  if (!freshStamp(open, sender)) return;
  // A replayed open of a session that ended lately must not start it again (an older one is
  // stale by now), and a flood of opens must not make streams without end.
  if (closedSessions_.count(session)) return ignoredStale("an open of a session that ended", sender);
  // Nothing is recorded for an open turned away here, so a later one for the same session can be
  // taken when there is room.
  if (streams_.size() >= kMostSessions) return;
  const auto nonce = crypto::randomBytes(kStreamNonceSize);
  const auto key = nonce ? punchStreamKey(*key_, session, *nonce) : std::nullopt;
  if (!key) return;  // no random source: no stream can be keyed safely
  std::weak_ptr<PunchListener> weak = weak_from_this();
  auto transport = PunchTransport::create({socket_, s_.punch, s_.main, s_.clock},
                                          {sender, session, *key, DeviceRole::mac, *nonce}, [weak, session] {
                                            // Held weakly because streams_ owns the transport and
                                            // the transport is given this callback: a strong
                                            // pointer could keep both alive for good.
                                            auto self = weak.lock();
                                            if (!self) return;
                                            self->streams_.erase(session);
                                            self->closedSessions_[session] = self->now();
                                          });
  // Entered before start() and receive(), so that if either ends the stream, its callback finds
  // the entry to remove.
  streams_[session] = transport;
  transport->start();
  transport->receive(open, sender);  // answered at once, with the nonce the phone needs
  logInfo(LogCategory::punch, "accepted punched stream from " + sender.description());
  // The post owns the transport, so it lives until the main thread runs this, even if the session
  // has ended by then.
  s_.main.post([weak, transport] {
    auto self = weak.lock();
    if (self && self->onStream) self->onStream(transport);
  });
}

void PunchListener::publishCandidates() {
  if (!socket_) return;
  // The list is put together here, on the thread that owns the socket and probe; only the
  // publishing goes to a worker. That job refers to the publisher and the cloud directly, so both
  // must outlive it.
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
  // Each way out of this job must call finish once: without it pollInFlight_ stays set and no
  // further poll starts. The services captured by reference must outlive the job.
  s_.workers.run([weak, &cloud, &store, &punch, &clock](const common::CancelFlag&) {
    // Ends the poll on the punch thread. `problem` is the store's error, when reading failed;
    // `note` the line this outcome logs (only when it differs from the last poll's, so a store
    // that keeps answering the same way writes it once).
    auto finish = [weak, &punch](std::function<void(PunchListener&)> then, std::optional<PollNote> note,
                                 std::optional<std::string> problem = std::nullopt) {
      punch.post([weak, then = std::move(then), note = std::move(note), problem = std::move(problem)] {
        auto self = weak.lock();
        if (!self) return;
        self->pollInFlight_ = false;
        self->rendezvousRead(problem);
        if (note && note != self->lastPollNote_) {
          if (note->error)
            logError(LogCategory::punch, note->text);
          else
            logInfo(LogCategory::punch, note->text);
        }
        // An outcome without a note clears the last one, so an error that returns after a good
        // read is logged again.
        self->lastPollNote_ = note;
        if (then) then(*self);
      });
    };
    const auto clear = [](PunchListener& self) { self.candidates_.clear(); };
    bool unreadable = false;
    auto fetched = cloud.fetch(DeviceRole::mac, &unreadable);
    // A failed read keeps the known endpoints, so pings go on through an outage of the store.
    if (!fetched)
      return finish(nullptr, PollNote{true, "peer fetch failed: " + fetched.error().description()},
                    fetched.error().description());
    // The read itself worked but gave no record: either there is none, which changes nothing, or
    // it could not be read, which clears the endpoints.
    if (!*fetched) {
      if (unreadable)
        return finish(clear, PollNote{true, "the phone's rendezvous record does not read — ignoring it"});
      return finish(nullptr, PollNote{false, "no peer record yet — phone hasn't published"});
    }
    const PeerRecord& phone = **fetched;
    const auto paired = store.load();
    const auto key = store.channelKey();
    if (!paired || paired->pubKeyAgreement != phone.pubKeyAgreement) {
      if (!paired) return finish(clear, std::nullopt);
      return finish(clear, PollNote{true, "rendezvous record belongs to '" + logSafe(phone.deviceName) +
                                              "', not the paired '" + logSafe(paired->name) +
                                              "' — ignoring its addresses. Re-pair to take the record back."});
    }
    // Only what the phone vouched for under the pairing key, and only for a while after it wrote
    // it: otherwise whoever can write the record could aim this machine's pings anywhere.
    const bool vouched = key && endpointsVouched(*key, phone, DeviceRole::phone);
    // A missing endpointsAt counts as time 0, so the age is then the whole clock reading.
    const double age = referenceSeconds(clock.wallNow()) - phone.endpointsAt.value_or(0);
    if (!vouched)
      return finish(clear, PollNote{false, "the phone's endpoints are not vouched for by the pairing key — not "
                                           "dialling them"});
    if (age >= kEndpointsFreshSeconds)
      return finish(clear, PollNote{false, "the phone's endpoints are stale — not dialling them"});
    auto candidates = parsePeerEndpoints(phone.endpointList);
    finish(
        [candidates = std::move(candidates), dial = phone.connectRequestedAt](PunchListener& self) mutable {
          self.applyPeer(std::move(candidates), dial);
        },
        std::nullopt);
  });
}

void PunchListener::rendezvousRead(std::optional<std::string> problem) {
  // Only changes are told: the same error twice and then a good read make two reports, the error
  // and nothing. A first read that succeeds makes none.
  if (problem == rendezvousProblem_) return;
  rendezvousProblem_ = problem;
  if (!s_.onRendezvous) return;
  s_.main.post([report = s_.onRendezvous, problem = std::move(problem)] { report(problem); });
}

void PunchListener::applyPeer(std::vector<PeerEndpoint> candidates, std::optional<double> dialRequestedAt) {
  if (candidates != candidates_) {
    candidates_ = std::move(candidates);
    logInfo(LogCategory::punch, "phone candidates: " + joined(candidates_));
    // New endpoints are pinged on the next tick, without waiting out the rest of the 20 s.
    nextPingAt_.reset();
  }
  if (!dialRequestedAt) return;
  const double age = referenceSeconds(s_.clock.wallNow()) - *dialRequestedAt;
  if (age >= kDialFreshSeconds) return;
  const Time t = now();
  // Each poll meets the same request until it is 30 s old; only the first one is logged while the
  // burst lasts.
  if (!urgent_ || urgentUntil_ < t)
    logInfo(LogCategory::punch, "phone is dialling (request " + std::to_string(static_cast<long>(age)) +
                                    "s old) — punching at " + joined(candidates_));
  urgent_ = true;
  // Each such poll also extends the burst, so with clocks that agree one request can keep it going
  // for nearly 60 s.
  urgentUntil_ = t + kUrgentFor;
  nextPingAt_.reset();
}

void PunchListener::pairingChanged() {
  auto key = s_.store.channelKey();
  if (key) {
    if (key_ && *key_ != *key) closeStreams();  // streams keyed by the old pairing end with it
    // An unchanged key leaves the tagger and the streams alone.
    if (!key_ || *key_ != *key) setKey(*key);
    return;
  }
  // The socket and the tick stay up without a key, so a later pairing is taken up here with no new
  // start.
  setKey(std::nullopt);
  candidates_.clear();
  closeStreams();
}

void PunchListener::closeStreams() {
  // Moved out first, because the callback of a closing stream erases from streams_, which must not
  // happen to the map being looped over.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [session, transport] : streams) {
    // Noted before close(), so the session is remembered whenever its callback runs.
    closedSessions_[session] = now();
    transport->close();
  }
}

}  // namespace halyard
