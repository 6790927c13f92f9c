#pragma once
// The listening socket of an HTTP server. Made here rather than by the HTTP library, whose
// compiled backlog of 5 lets bursts of clients overflow the accept queue.

#include <string>

#include "common/fd.h"
#include "common/http/socket_address.h"
#include "common/result.h"

namespace common::http {

inline constexpr int kListenBacklog = 128;

class Listener {
 public:
  Listener() = default;

  // A non-blocking, close-on-exec stream socket of the address's family with SO_REUSEADDR
  // (never SO_REUSEPORT: a second process must not share the port), bound and listening.
  // The error is the system's text.
  static Result<Listener, std::string> open(const SocketAddress& address, int backlog = kListenBacklog);

  bool valid() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  // The address the system bound (with the port it chose for port 0).
  SocketAddress local_address() const;
  // Gives up ownership of the descriptor.
  int release();

 private:
  explicit Listener(int fd) : fd_(fd) {}
  UniqueFd fd_;
};

}  // namespace common::http
