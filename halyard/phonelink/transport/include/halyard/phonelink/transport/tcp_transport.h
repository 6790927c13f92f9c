#pragma once
// A phone-link stream over an accepted TCP connection. Reads are handed on in chunks of at most
// 64 KiB; bytes that arrive with the peer's end are delivered before the end is reported. An
// end caused by close() is reported like any other (no reason).

#include <cstddef>
#include <memory>
#include <string>

#include "halyard/phonelink/transport/wire_transport.h"

class QTcpSocket;

namespace halyard {

class TcpTransport final : public WireTransport {
 public:
  static constexpr size_t kMaxChunk = 65536;

  // Takes the socket (connected, no parent); nothing is read until start().
  explicit TcpTransport(QTcpSocket* socket);
  ~TcpTransport() override;

  void start() override;
  void send(std::string_view bytes) override;
  void close() override;
  std::string source() const override { return source_; }

 private:
  void readAvailable();
  void finish(std::optional<std::string> reason);

  QTcpSocket* socket_;
  std::string source_;
  bool started_ = false;
  bool closing_ = false;  // close() was called: nothing more is sent
  bool finished_ = false;
  // Handlers may destroy this transport; work after a handler call checks it still lives.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace halyard
