#pragma once
// The punch socket: one IPv4 UDP socket bound to a port the system chooses, shared by every
// punched stream and the STUN probe for the life of the app. A reader thread of its own receives
// each datagram into a 2,048-byte buffer (longer ones arrive cut to that length; the punch
// protocol's largest is 1,149 bytes) and hands it to the handler on that thread; whoever owns
// the handler hops to its own thread before touching its state.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "halyard/phonelink/pairing/pairing_error.h"
#include "halyard/phonelink/udp/peer_endpoint.h"

namespace halyard {

// Where punched streams send their datagrams: the punch socket, or an in-memory link in tests.
class DatagramSender {
 public:
  virtual ~DatagramSender() = default;
  // Sends one datagram. Never fails visibly: a lost or refused datagram is the same to the
  // caller, and loss is recovered by the protocol above.
  virtual void send(std::string_view bytes, const PeerEndpoint& to) = 0;
};

class UdpSocket final : public DatagramSender {
 public:
  using DatagramHandler = std::function<void(std::string_view bytes, const PeerEndpoint& sender)>;
  static constexpr size_t kReceiveBuffer = 2048;

  // A socket bound to 0.0.0.0 on a system-chosen port with its reader running. Errors are
  // PairingError::network: "socket() failed" or "bind() failed: errno N". SO_REUSEADDR is left
  // off: a system-chosen port needs none, and it would let another local socket share the port.
  static PairingResult<std::shared_ptr<UdpSocket>> open();

  // Stops the reader and closes the socket. May run on the reader thread itself (a handler
  // dropping the last reference): the reader then ends after the handler returns.
  ~UdpSocket() override;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Sends to a dotted-decimal IPv4 host; anything else ("localhost", "::1", "") sends nothing.
  // Safe from any thread.
  void send(std::string_view bytes, const PeerEndpoint& to) override;

  // Called on the reader thread for every datagram read; datagrams arriving while there is none
  // are dropped. Settable from any thread at any time, the handler itself included; once it
  // returns (on another thread), the handler it replaced is not running and is never called
  // again, so what that handler used may go.
  void setOnDatagram(DatagramHandler handler);

  // The port the system chose (getsockname), in host order; 0 if it cannot be read.
  uint16_t localPort() const;

 private:
  struct Reader;
  explicit UdpSocket(std::shared_ptr<Reader> reader);

  std::shared_ptr<Reader> reader_;
  std::thread thread_;
};

}  // namespace halyard
