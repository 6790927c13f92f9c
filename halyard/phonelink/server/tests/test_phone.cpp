/*
 * Plays the phone's side of the link in tests. PhoneCodec turns a challenge line into the
 * authentication line and the session that seals requests and opens events; TestPhone moves those
 * lines over a Qt socket. Nothing here runs an event loop of its own, so each wait calls the
 * test's pump and then looks at the socket. A session exists only after authFor(), which
 * handshake() calls.
 */
#include "test_phone.h"

#include <QElapsedTimer>

#include "common/hex.h"
#include "halyard/phonelink/wire/security.h"

namespace halyard::testing_phone {
namespace {
constexpr qint64 kBoundMs = 20000;  // only stops a broken test from hanging
}

// The tag and the session key both come from the channel key and the two nonces, so the server
// must hold the same channel key to accept the line and open what follows. A challenge that does
// not parse still gives a line, built with an empty server nonce.
std::string PhoneCodec::authFor(std::string_view challengeLine) {
  const auto challenge = wire::Event::fromJson(challengeLine);
  const std::string serverNonce = challenge && challenge->text ? *challenge->text : std::string();
  const auto tag = wire::security::tag(channelKey, serverNonce, phoneNonce, name);
  // Replaces any earlier session, so a codec that answers a second challenge starts a new channel.
  session.emplace(wire::security::sessionKey(channelKey, serverNonce, phoneNonce), wire::ChannelSide::phone);
  return wire::Auth{"auth", name, phoneNonce, common::hex_lower(tag)}.toJson() + "\n";
}

// Needs authFor() first: the session is dereferenced unchecked, whereas open() returns nothing
// without one.
std::string PhoneCodec::seal(const wire::Request& request) { return session->seal(request.toJson()).value(); }

std::optional<wire::Event> PhoneCodec::open(std::string_view line) {
  if (!session) return {};
  const auto plaintext = session->open(line);
  if (!plaintext) return {};
  return wire::Event::fromJson(*plaintext);
}

// Only starts connecting; the connection completes while the test pumps, which is why send() waits
// for it.
TestPhone::TestPhone(uint16_t port, std::function<void()> pump) : pump_(std::move(pump)) {
  socket_.connectToHost(QHostAddress::LocalHost, port);
}

void TestPhone::readSocket() {
  const QByteArray bytes = socket_.readAll();
  if (bytes.isEmpty()) return;
  // One read can complete several lines or none, so finished lines are copied into a queue and
  // handed out one at a time.
  for (const auto line : framer_.feed(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size()))))
    lines_.emplace_back(line);
}

std::optional<std::string> TestPhone::nextLine() {
  QElapsedTimer timer;
  timer.start();
  while (lines_.empty() && timer.elapsed() < kBoundMs) {
    pump_();
    readSocket();
    if (lines_.empty() && socket_.state() == QAbstractSocket::UnconnectedState) {
      // The last bytes and the close can arrive together; this final read keeps such lines from
      // being lost.
      readSocket();
      break;
    }
  }
  if (lines_.empty()) return {};
  std::string line = std::move(lines_.front());
  lines_.erase(lines_.begin());
  lastLine = line;
  return line;
}

std::optional<wire::Event> TestPhone::nextPlainEvent() {
  const auto line = nextLine();
  return line ? wire::Event::fromJson(*line) : std::nullopt;
}

std::optional<wire::Event> TestPhone::nextEvent() {
  const auto line = nextLine();
  return line ? codec.open(*line) : std::nullopt;
}

bool TestPhone::waitForClose() {
  QElapsedTimer timer;
  timer.start();
  // Keeps reading while it waits, so lines sent before the close stay queued for nextLine().
  while (socket_.state() != QAbstractSocket::UnconnectedState && timer.elapsed() < kBoundMs) {
    pump_();
    readSocket();
  }
  readSocket();
  return socket_.state() == QAbstractSocket::UnconnectedState;
}

// Counts lines without removing them, including those queued before the call.
size_t TestPhone::pendingLines() {
  for (int i = 0; i < 20; ++i) {
    pump_();
    readSocket();
  }
  return lines_.size();
}

void TestPhone::send(std::string_view bytes) {
  QElapsedTimer timer;
  timer.start();
  while (socket_.state() == QAbstractSocket::ConnectingState && timer.elapsed() < kBoundMs) pump_();
  socket_.write(bytes.data(), static_cast<qint64>(bytes.size()));
  // Hands the bytes to the system now instead of at the next round of the event loop.
  socket_.flush();
}

bool TestPhone::handshake(const crypto::Key32& channelKey) {
  codec.channelKey = channelKey;
  const auto line = nextLine();
  if (!line) return false;
  challenge = *line;
  send(codec.authFor(*line));
  const auto ready = nextEvent();
  return ready && ready->kind == "ready";
}

}  // namespace halyard::testing_phone
