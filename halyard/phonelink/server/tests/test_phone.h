#pragma once
// The phone's side of the link for tests: the handshake, sealing requests and opening events,
// over a real TCP socket (TestPhone) or any byte pipe (PhoneCodec alone).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QTcpSocket>

#include "halyard/phonelink/crypto/crypto.h"
#include "halyard/phonelink/wire/line_framer.h"
#include "halyard/phonelink/wire/secure_channel.h"
#include "halyard/phonelink/wire/wire.h"

namespace halyard::testing_phone {

struct PhoneCodec {
  crypto::Key32 channelKey{};
  std::string name = "Test iPhone";
  std::string phoneNonce = "phone-nonce";
  std::optional<wire::SecureChannel> session;

  // The authentication line (with its line feed) answering a challenge line; keys the session.
  std::string authFor(std::string_view challengeLine);
  std::string seal(const wire::Request& request);
  std::optional<wire::Event> open(std::string_view line);
};

class TestPhone {
 public:
  // `pump` runs one round of the test's main thread (socket events and posted calls).
  TestPhone(uint16_t port, std::function<void()> pump);

  // The next line from the server; nothing once it has closed the stream (or after the bound).
  std::optional<std::string> nextLine();
  std::optional<wire::Event> nextPlainEvent();
  std::optional<wire::Event> nextEvent();  // a sealed one
  // Pumps until the server closed the stream; false when it stays open past the bound.
  bool waitForClose();
  // Lines that arrived without being asked for, after pumping a few rounds.
  size_t pendingLines();

  void send(std::string_view bytes);
  // Reads the challenge, authenticates and reads "ready"; false when any step fails.
  bool handshake(const crypto::Key32& channelKey);
  void request(const wire::Request& request) { send(codec.seal(request)); }
  void drop() { socket_.abort(); }

  PhoneCodec codec;
  std::string challenge;  // the challenge line read by handshake()
  std::string lastLine;   // the last line nextLine() returned, as it arrived

 private:
  void readSocket();
  std::function<void()> pump_;
  QTcpSocket socket_;
  wire::LineFramer framer_;
  std::vector<std::string> lines_;
};

}  // namespace halyard::testing_phone
