/*
 * Turns datagrams into an ordered byte stream. send() queues bytes in backlog_, flush() cuts them
 * into numbered chunks that stay in unacked_ until acknowledge() drops them, and receive() puts
 * incoming data in order and posts it to the main thread. A repeating tick resends, keeps the path
 * alive and notices silence, and shutdown() is where every ending meets. No lock guards this
 * state: start(), send() and close() post themselves to services_.punch, so decode() and
 * receive(), which run directly, must be called there.
 */
#include "halyard/phonelink/punch/punch_transport.h"

#include <algorithm>
#include <limits>

#include "halyard/base/foundation/log.h"

namespace halyard {
namespace {

// Serves as a stop mark for data: flush() closes the stream before using it, and expected_ may
// reach it but not pass it, so neither counter wraps to 0.
constexpr uint32_t kLastSeq = std::numeric_limits<uint32_t>::max();

}  // namespace

std::shared_ptr<PunchTransport> PunchTransport::create(Services services, Stream stream,
                                                       std::function<void()> onTeardown, PunchNumbering numbering) {
  return std::make_shared<PunchTransport>(std::move(services), std::move(stream), std::move(onTeardown), numbering);
}

// The idle limit counts from construction, even if the peer is never heard. Members initialise in
// declaration order, so lastSentAt_ has to be declared before lastHeardAt_, which copies it.
PunchTransport::PunchTransport(Services services, Stream stream, std::function<void()> onTeardown,
                               PunchNumbering numbering)
    : services_(std::move(services)),
      peer_(std::move(stream.peer)),
      session_(stream.session),
      tagger_(crypto::view(stream.key)),
      own_(stream.own),
      streamNonce_(std::move(stream.streamNonce)),
      onTeardown_(std::move(onTeardown)),
      nextSeq_(numbering.nextSeq),
      lastSentAt_(now()),
      expected_(numbering.expected),
      lastHeardAt_(lastSentAt_) {}

// Without this call nothing is resent and silence goes unnoticed, since both depend on the tick. A
// second call finds timer_ set and does nothing. The object must already be held by a shared_ptr,
// or weak_from_this() gives an empty pointer.
void PunchTransport::start() {
  services_.punch.post([weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self || self->timer_ || self->closed_) return;
    self->scheduleTick();
  });
}

void PunchTransport::send(std::string_view bytes) {
  // An empty entry alone in the backlog would go out as an empty data packet and use up a number.
  if (bytes.empty()) return;
  services_.punch.post([weak = weak_from_this(), bytes = std::string(bytes)]() mutable {
    const auto self = weak.lock();
    if (!self || self->closed_) return;
    self->backlog_.push_back(std::move(bytes));
    self->flush();
  });
}

void PunchTransport::close() {
  services_.punch.post([weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self || self->closed_) return;
    // The fin goes out before shutdown() sets closed_, and it is never resent. Passing false for
    // notify means the side that closes gets no onClosed call.
    self->sendPacket(PunchPacket::Kind::fin, 0, 0, {});
    self->shutdown(std::nullopt, false);
  });
}

void PunchTransport::sendPacket(PunchPacket::Kind kind, uint32_t seq, uint32_t ack, std::string_view payload) {
  services_.socket->send(PunchPacket::encodeFields(kind, session_, seq, ack, payload, tagger_, own_), peer_);
  lastSentAt_ = now();
}

std::optional<PunchPacket> PunchTransport::decode(std::string_view bytes) {
  auto packet = PunchPacket::decode(bytes, tagger_, otherRole(own_));
  if (!packet || packet->session != session_) return std::nullopt;
  return packet;
}

// Fresh means something a repeated packet cannot show: a data number neither taken nor held yet,
// or an ack covering a chunk still in flight.
bool PunchTransport::isFresh(const PunchPacket& packet) const {
  if (packet.kind == PunchPacket::Kind::data && packet.seq >= expected_ && !reorder_.contains(packet.seq)) return true;
  return packet.ack != 0 && !unacked_.empty() && unacked_.front().seq <= packet.ack;
}

void PunchTransport::receive(const PunchPacket& packet, const PeerEndpoint& sender) {
  if (closed_) return;
  // Has to be worked out before acknowledge() and handleData() run, because they remove the very
  // state that proves freshness.
  const bool fresh = isFresh(packet);
  if (sender != peer_ && fresh) {
    logInfo(LogCategory::punch, "peer moved from " + peer_.description() + " to " + sender.description());
    peer_ = sender;
  }
  // Keep-alive numbers must rise: after ping 2, another 2 or an unnumbered 0 does not extend the
  // idle limit. A new keep-alive does extend it, but does not move peer_.
  const bool newKeepAlive = packet.kind == PunchPacket::Kind::ping && packet.seq > lastKeepAliveHeard_;
  if (newKeepAlive) lastKeepAliveHeard_ = packet.seq;
  if (fresh || newKeepAlive) lastHeardAt_ = now();
  if (packet.ack != 0) {
    acknowledge(packet.ack, packet.kind == PunchPacket::Kind::ack);
    // acknowledge() ends in flush(), which closes the stream when numbers run out, and nothing may
    // be sent after that.
    if (closed_) return;
  }
  switch (packet.kind) {
    case PunchPacket::Kind::open:
      sendPacket(PunchPacket::Kind::ack, 0, ackValue(), streamNonce_);
      return;
    case PunchPacket::Kind::data:
      handleData(packet);
      return;
    case PunchPacket::Kind::fin:
      shutdown(std::nullopt, true);
      return;
    case PunchPacket::Kind::ping:
    case PunchPacket::Kind::pong:
    case PunchPacket::Kind::ack:
      return;
  }
}

void PunchTransport::acknowledge(uint32_t ack, bool pure) {
  // Read before the loop, which would otherwise empty the evidence.
  const bool advances = !unacked_.empty() && unacked_.front().seq <= ack;
  while (!unacked_.empty() && unacked_.front().seq <= ack) {
    measureRoundTrip(unacked_.front());
    unacked_.pop_front();
  }
  if (advances) {
    duplicateAcks_ = 0;
    // A partial ack during recovery points at the next chunk lost from the same window.
    if (recoverUpTo_ && !unacked_.empty() && unacked_.front().seq <= *recoverUpTo_)
      resend(unacked_.front());
    else
      recoverUpTo_.reset();
  } else if (pure && !unacked_.empty() && uint64_t{ack} + 1 == unacked_.front().seq) {
    // Testing for equality gives one resend per loss however many duplicates follow. With 3 to 8
    // in flight, the third repeated ack 2 resends 3 and sets recoverUpTo_ to 8; ack 4 then resends
    // 5, and ack 8 ends the recovery.
    if (++duplicateAcks_ == punch_limits::kDuplicateAcks && !recoverUpTo_) {
      recoverUpTo_ = unacked_.back().seq;
      resend(unacked_.front());
    }
  }
  flush();
}

void PunchTransport::measureRoundTrip(const InFlight& chunk) {
  if (chunk.sends != 1) return;  // an ack of a resent chunk may answer either send
  const Clock::Duration sample = now() - chunk.sentAt;
  if (!smoothedRoundTrip_) {
    smoothedRoundTrip_ = sample;
    roundTripVariation_ = sample / 2;
    return;
  }
  const Clock::Duration error = sample > *smoothedRoundTrip_ ? sample - *smoothedRoundTrip_ : *smoothedRoundTrip_ - sample;
  // Uses the error against the old average, so it must precede the next line. A first sample of 20
  // ms gives average 20 and variation 10, a wait of 60 ms before clamping; a second of 28 ms gives
  // 21 and 9.5, a wait of 59 ms.
  roundTripVariation_ = (3 * roundTripVariation_ + error) / 4;
  *smoothedRoundTrip_ = (7 * *smoothedRoundTrip_ + sample) / 8;
}

Clock::Duration PunchTransport::firstResendWait() const {
  if (!smoothedRoundTrip_) return punch_limits::kFirstResend;
  return std::clamp<Clock::Duration>(*smoothedRoundTrip_ + 4 * roundTripVariation_, punch_limits::kShortestResend,
                                     punch_limits::kFirstResend);
}

void PunchTransport::resend(InFlight& chunk) {
  chunk.sentAt = now();
  ++chunk.sends;
  sendPacket(PunchPacket::Kind::data, chunk.seq, ackValue(), chunk.payload);
}

void PunchTransport::flush() {
  while (!backlog_.empty() && unacked_.size() < punch_limits::kInFlight) {
    if (nextSeq_ == kLastSeq) {
      shutdown(punch_texts::kLost, true);
      return;
    }
    InFlight chunk{nextSeq_++, takeChunk(), now(), 1};
    sendPacket(PunchPacket::Kind::data, chunk.seq, ackValue(), chunk.payload);
    unacked_.push_back(std::move(chunk));
  }
}

// Joins small sends and splits large ones. backlogFront_ counts the bytes already taken from the
// front entry, so a long string is cut up without being moved.
std::string PunchTransport::takeChunk() {
  std::string chunk;
  while (chunk.size() < punch_limits::kChunk && !backlog_.empty()) {
    const std::string& front = backlog_.front();
    const size_t take = std::min(punch_limits::kChunk - chunk.size(), front.size() - backlogFront_);
    if (chunk.empty()) chunk.reserve(take);
    chunk.append(front, backlogFront_, take);
    backlogFront_ += take;
    if (backlogFront_ == front.size()) {
      backlog_.pop_front();
      backlogFront_ = 0;
    }
  }
  return chunk;
}

void PunchTransport::handleData(const PunchPacket& packet) {
  std::string delivery;
  bool passesTheLastNumber = false;
  // Numbers below expected_ or beyond the window change nothing, yet are still acknowledged, so a
  // peer whose ack was lost can move on. The 64-bit sum keeps the window from wrapping near the
  // top.
  if (packet.seq == expected_) {
    passesTheLastNumber = !takeInOrder(packet.payload, delivery);
  } else if (packet.seq > expected_ &&
             uint64_t{packet.seq} < uint64_t{expected_} + punch_limits::kReorderWindow) {
    reorder_[packet.seq] = packet.payload;
  }
  // The ack leaves first: the phone's window waits on it, the main thread does not.
  sendPacket(PunchPacket::Kind::ack, 0, ackValue(), {});
  // Delivery is posted before any shutdown, whose own post clears onBytes; the other order would
  // lose these bytes.
  if (!delivery.empty()) deliver(std::move(delivery));
  if (passesTheLastNumber) shutdown(punch_texts::kLost, true);
}

// Returns false once expected_ can go no further; delivery still holds whatever was taken until
// then. With 2 and 3 held, the arrival of 1 joins all three and leaves expected_ at 4.
bool PunchTransport::takeInOrder(std::string_view payload, std::string& delivery) {
  if (expected_ == kLastSeq) return false;
  delivery.assign(payload);
  ++expected_;
  for (auto next = reorder_.find(expected_); next != reorder_.end(); next = reorder_.find(expected_)) {
    if (expected_ == kLastSeq) return false;
    delivery += next->second;
    reorder_.erase(next);
    ++expected_;
  }
  return true;
}

void PunchTransport::deliver(std::string bytes) {
  services_.main.post([weak = weak_from_this(), bytes = std::move(bytes)] {
    const auto self = weak.lock();
    if (self && self->onBytes) self->onBytes(bytes);
  });
}

void PunchTransport::scheduleTick() {
  timer_ = services_.punch.postAfter(punch_limits::kTick, [weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self || self->closed_) return;
    self->tick();
    if (!self->closed_) self->scheduleTick();
  });
}

void PunchTransport::tick() {
  const auto at = now();
  if (at - lastHeardAt_ > punch_limits::kIdle) {
    shutdown(punch_texts::kTimedOut, true);
    return;
  }
  const Clock::Duration first = firstResendWait();
  for (auto& chunk : unacked_) {
    // Only timer resends lengthen the wait, not those caused by duplicate acks, though both count
    // towards kMostSends. A first wait of 0.25 s grows to 0.5, 1 and so on up to kLongestResend.
    const auto wait =
        std::min<Clock::Duration>(first * (1 << std::min(chunk.timeouts, 4)), punch_limits::kLongestResend);
    if (at - chunk.sentAt < wait) continue;
    if (chunk.sends >= punch_limits::kMostSends) {
      shutdown(punch_texts::kLost, true);
      // shutdown() has cleared unacked_, so the loop must not continue.
      return;
    }
    ++chunk.timeouts;
    resend(chunk);
  }
  // Every packet sent renews lastSentAt_, so pings go out only when the stream is otherwise quiet.
  if (at - lastSentAt_ >= punch_limits::kKeepAlive && keepAlivesSent_ < kLastSeq)
    sendPacket(PunchPacket::Kind::ping, ++keepAlivesSent_, ackValue(), {});
}

void PunchTransport::shutdown(std::optional<std::string_view> reason, bool notify) {
  if (closed_) return;
  // Set first, so a close that comes back through the teardown callback returns at once.
  closed_ = true;
  if (timer_) timer_->cancel();
  timer_.reset();
  unacked_.clear();
  reorder_.clear();
  backlog_.clear();
  backlogFront_ = 0;
  if (reason) logInfo(LogCategory::punch, "punched stream closed: " + std::string(*reason));
  if (auto teardown = std::move(onTeardown_)) teardown();
  onTeardown_ = nullptr;
  // The handlers are cleared on the main thread because deliver() uses them there, and even when
  // notify is false, which frees what they captured.
  services_.main.post([weak = weak_from_this(), notify, reason = reason ? std::optional<std::string>(*reason)
                                                                         : std::nullopt] {
    const auto self = weak.lock();
    if (!self) return;
    auto closedHandler = std::move(self->onClosed);
    self->onClosed = nullptr;
    self->onBytes = nullptr;
    if (notify && closedHandler) closedHandler(reason);
  });
}

}  // namespace halyard
