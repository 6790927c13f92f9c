#include "punched_pair.h"

#include <stdexcept>

namespace halyard::punch_test {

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
  socket_->setOnDatagram(nullptr);
  punch_.reset();
  sessions_.clear();
  main_.reset();
}

void TestListener::handle(std::string_view bytes, const PeerEndpoint& sender) {
  auto packet = PunchPacket::decode(bytes, tagger_);
  if (!packet) {
    ++rejected_;
    return;
  }
  punch_->post([this, packet = std::move(*packet), sender] {
    auto found = sessions_.find(packet.session);
    if (found == sessions_.end()) {
      if (packet.kind != PunchPacket::Kind::open || packet.session == 0) return;
      const uint64_t session = packet.session;
      auto stream = PunchTransport::create({socket_, *punch_, *main_, clock_}, sender, session, key_, [this, session] {
        sessions_.erase(session);
        ++teardowns_;
      });
      found = sessions_.emplace(session, stream).first;
      stream->start();
      main_->post([this, stream] {
        if (onStream) onStream(stream);
      });
    }
    // The open that made the stream is answered like a repeated one.
    found->second->receive(packet, sender);
  });
}

TestPhone::TestPhone(const crypto::Key32& key, Clock& clock, PeerEndpoint mac, uint64_t session, StreamEnd* end,
                     std::shared_ptr<UdpSocket> socket)
    : key_(key),
      tagger_(crypto::view(key)),
      mac_(std::move(mac)),
      session_(session),
      main_(std::make_unique<PunchThread>(clock)),
      punch_(std::make_unique<PunchThread>(clock)),
      socket_(socket ? std::move(socket) : openSocket()) {
  stream_ = PunchTransport::create({socket_, *punch_, *main_, clock}, mac_, session_, key_, nullptr);
  if (end) end->attach(*stream_);
  socket_->setOnDatagram([this](std::string_view bytes, const PeerEndpoint& sender) {
    auto packet = PunchPacket::decode(bytes, tagger_);
    if (!packet || packet->session != session_) return;
    punch_->post([this, packet = std::move(*packet), sender] {
      opened_ = true;
      stream_->receive(packet, sender);
    });
  });
  stream_->start();
  punch_->post([this] { sendOpen(); });
}

TestPhone::~TestPhone() {
  socket_->setOnDatagram(nullptr);
  punch_.reset();
  stream_.reset();
  main_.reset();
}

void TestPhone::sendOpen() {
  if (opened_) return;
  socket_->send(PunchPacket{PunchPacket::Kind::open, session_, 0, 0, ""}.encode(key_), mac_);
  punch_->postAfter(kOpenRepeat, [this] { sendOpen(); });
}

}  // namespace halyard::punch_test
