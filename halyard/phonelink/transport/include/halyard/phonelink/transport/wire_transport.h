#pragma once
// The byte stream under a phone-link connection: ordered bytes in, ordered bytes out, and one
// report of the end. A TCP connection and a punched UDP stream both provide it; the connection
// on top never knows which one it has.
//
// Main thread only. onBytes gets every received chunk in order (chunk boundaries mean
// nothing); onClosed is called at most once, after the last onBytes, with a reason or nothing
// for an orderly end, and both handlers are dropped right after. Whether a stream reports an end
// caused by its own close() differs between kinds: callers that close a stream must not count on
// hearing back. send() and close() after the end do nothing.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halyard {

class WireTransport {
 public:
  virtual ~WireTransport() = default;

  std::function<void(std::string_view bytes)> onBytes;
  std::function<void(std::optional<std::string> reason)> onClosed;

  // Who is at the other end as far as the stream can tell (the peer's IP address for TCP), so
  // that strangers waiting to authenticate can be limited per source; empty when unknown.
  virtual std::string source() const { return {}; }
  // Whether the stream itself was opened by a datagram under the pairing key (a punched stream),
  // so that whoever is at the other end held the key before sending a line.
  virtual bool openedUnderPairingKey() const { return false; }

  virtual void start() = 0;
  virtual void send(std::string_view bytes) = 0;
  virtual void close() = 0;
};

}  // namespace halyard
