/*
 * Builds both ends of a stream over UDP sockets for tests. TestPhone repeats an open until
 * TestListener answers with an ack carrying a random nonce, and both then draw the stream key from
 * the shared key, the session and that nonce. Each end has one PunchThread for protocol work and
 * another for handlers, and StreamEnd gathers bytes and closes under a mutex so that a test thread
 * can wait for them.
 */
#include "punched_pair.h"

#include <stdexcept>

namespace halyard::punch_test {

// The handlers capture this, so the StreamEnd must outlive any call the transport may still make
// to them.
void StreamEnd::attach(WireTransport& transport) {
  transport.onBytes = [this](std::string_view bytes) {
    std::lock_guard lock(mutex_);
    received_ += bytes;
    changed_.notify_all();
  };
  transport.onClosed = [this](std::optional<std::string> reason) {
    std::lock_guard lock(mutex_);
    closes_.push_back(std::move(reason));
    changed_.notify_all();
  };
}

void StreamEnd::reserve(size_t bytes) {
  std::lock_guard lock(mutex_);
  received_.reserve(bytes);
}

// Counts everything received since the start, not since the call: with 10 bytes in hand, waiting
// for 15 needs only 5 more.
bool StreamEnd::waitForBytes(size_t count, std::chrono::seconds bound) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, bound, [&] { return received_.size() >= count; });
}

bool StreamEnd::waitForClose(std::chrono::seconds bound) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, bound, [&] { return !closes_.empty(); });
}

std::string StreamEnd::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<std::optional<std::string>> StreamEnd::closes() const {
  std::lock_guard lock(mutex_);
  return closes_;
}

namespace {

std::shared_ptr<UdpSocket> openSocket() {
  auto socket = UdpSocket::open();
  // Throwing here makes the constructor of the listener or phone fail, so neither exists without a
  // socket.
  if (!socket.ok()) throw std::runtime_error(socket.error().description());
  return *socket;
}

}  // namespace

TestListener::TestListener(const crypto::Key32& key, Clock& clock, std::shared_ptr<UdpSocket> socket)
    : key_(key),
      tagger_(crypto::view(key)),
      clock_(clock),
      main_(std::make_unique<PunchThread>(clock)),
      punch_(std::make_unique<PunchThread>(clock)),
      socket_(socket ? std::move(socket) : openSocket()) {
  socket_->setOnDatagram([this](std::string_view bytes, const PeerEndpoint& sender) { handle(bytes, sender); });
}

TestListener::~TestListener() {
  // The order matters. Datagrams stop first, since handle() posts to punch_; punch_ goes before
  // sessions_, which its calls use; main_ goes last because the streams refer to it.
  socket_->setOnDatagram(nullptr);
  punch_.reset();
  sessions_.clear();
  main_.reset();
}

void TestListener::handle(std::string_view bytes, const PeerEndpoint& sender) {
  // The bytes are copied because the view belongs to the socket callback. sessions_ and ended_ are
  // used only in calls on punch_, so they need no lock.
  punch_->post([this, bytes = std::string(bytes), sender] {
    const auto claimed = PunchPacket::claimedSession(bytes);
    auto found = claimed ? sessions_.find(*claimed) : sessions_.end();
    if (found != sessions_.end()) {
      // Packets of a running stream carry tags under its own key. One that fails here may still be
      // a repeated open, which is tagged with the shared key and is tried below.
      if (auto packet = found->second->decode(bytes)) {
        found->second->receive(*packet, sender);
        return;
      }
    }
    // Keeps a late open from starting a second stream for a session that is over.
    if (claimed && ended_.count(*claimed)) return;  // a straggler of a stream that ended
    auto packet = PunchPacket::decode(bytes, tagger_, DeviceRole::phone);
    if (!packet) {
      ++rejected_;
      return;
    }
    if (packet->kind != PunchPacket::Kind::open || packet->session == 0) return;
    if (found == sessions_.end()) {
      const uint64_t session = packet->session;
      // A new nonce for each stream gives it a key of its own, even if two streams were to use the
      // same session number.
      const std::string nonce = crypto::randomBytes(kStreamNonceSize).value();
      const auto key = punchStreamKey(key_, session, nonce).value();
      auto stream = PunchTransport::create({socket_, *punch_, *main_, clock_}, {sender, session, key, DeviceRole::mac, nonce},
                                           [this, session] {
                                             sessions_.erase(session);
                                             ended_.insert(session);
                                             ++teardowns_;
                                           });
      found = sessions_.emplace(session, stream).first;
      stream->start();
      // Posted before receive() runs below, so onStream can set the handlers before any delivery
      // reaches the main thread.
      main_->post([this, stream] {
        if (onStream) onStream(stream);
      });
    }
    // The open that made the stream is answered like a repeated one.
    found->second->receive(*packet, sender);
  });
}

TestPhone::TestPhone(const crypto::Key32& key, Clock& clock, PeerEndpoint mac, uint64_t session, StreamEnd* end,
                     std::shared_ptr<UdpSocket> socket)
    : key_(key),
      tagger_(crypto::view(key)),
      clock_(clock),
      mac_(std::move(mac)),
      session_(session),
      end_(end),
      main_(std::make_unique<PunchThread>(clock)),
      punch_(std::make_unique<PunchThread>(clock)),
      socket_(socket ? std::move(socket) : openSocket()) {
  socket_->setOnDatagram([this](std::string_view bytes, const PeerEndpoint& sender) {
    punch_->post([this, bytes = std::string(bytes), sender] { handle(bytes, sender); });
  });
  // The first open is posted, not sent from here, so opened_ is read and written on punch_ alone.
  punch_->post([this] { sendOpen(); });
}

TestPhone::~TestPhone() {
  socket_->setOnDatagram(nullptr);
  // Ends the calls that use stream_ before the stream is released; main_ outlasts both because the
  // stream posts to it.
  punch_.reset();
  stream_.reset();
  main_.reset();
}

// Blocks until handle() has accepted the answer, and throws after 60 s. The reference stays valid
// only as long as this TestPhone.
PunchTransport& TestPhone::stream() {
  std::unique_lock lock(mutex_);
  if (!answered_.wait_for(lock, std::chrono::seconds(60), [&] { return stream_ != nullptr; }))
    throw std::runtime_error("the open was never answered");
  return *stream_;
}

void TestPhone::handle(const std::string& bytes, const PeerEndpoint& sender) {
  if (PunchPacket::claimedSession(bytes) != session_) return;
  // Read without the mutex because only this thread sets stream_; the lock further down is for
  // callers waiting in stream().
  if (stream_) {
    if (auto packet = stream_->decode(bytes)) stream_->receive(*packet, sender);
    return;
  }
  // Until the answer to the open arrives, nothing of the stream can be checked: the answer
  // brings the nonce its key is drawn from.
  const auto nonce = std::string_view(bytes).substr(PunchPacket::kHeaderSize, kStreamNonceSize);
  // The answer must be exactly an empty packet plus a nonce. A changed nonce leads to a different
  // key, so the tag check that follows vouches for the nonce as well.
  const auto key = bytes.size() == PunchPacket::kMinSize + kStreamNonceSize ? punchStreamKey(key_, session_, nonce)
                                                                            : std::nullopt;
  const auto answer = key ? PunchPacket::decode(bytes, *key, DeviceRole::mac) : std::nullopt;
  if (!answer || answer->kind != PunchPacket::Kind::ack) return;
  auto stream = PunchTransport::create({socket_, *punch_, *main_, clock_}, {mac_, session_, *key, DeviceRole::phone, {}},
                                       nullptr);
  // The handlers go in before the stream starts or receives anything, so no byte arrives without a
  // receiver.
  if (end_) end_->attach(*stream);
  stream->start();
  stream->receive(*answer, sender);
  {
    std::lock_guard lock(mutex_);
    stream_ = std::move(stream);
  }
  // Stops sendOpen(), which checks this flag on the same thread the next time its timer runs.
  opened_ = true;
  answered_.notify_all();
}

void TestPhone::sendOpen() {
  // Any open or its answer may be lost, so the call keeps rescheduling itself until an answer has
  // been accepted.
  if (opened_) return;
  // The phone's clock, as seconds since 2001-01-01 UTC.
  const double now = std::chrono::duration<double>(clock_.wallNow().time_since_epoch()).count() - 978307200;
  socket_->send(PunchPacket{PunchPacket::Kind::open, session_, 0, 0, PunchPacket::timePayload(now)}.encode(
                    tagger_, DeviceRole::phone),
                mac_);
  punch_->postAfter(kOpenRepeat, [this] { sendOpen(); });
}

}  // namespace halyard::punch_test
