/*
 * Opens a non-blocking listening socket for an address, giving either a Listener that holds the
 * descriptor or the system's error text.
 */
#include "common/http/listener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace common::http {

Result<Listener, std::string> Listener::open(const SocketAddress& address, int backlog) {
  int fd = ::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string(std::strerror(errno)));
  Listener listener(fd);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (address.family() == AF_INET6) {
    // An IPv6 listener serves IPv6 only, so a v4 listener on the same port stays possible.
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  }
  if (::bind(fd, address.raw(), address.raw_size()) != 0 || ::listen(fd, backlog) != 0) {
    // The text is built before listener is destroyed, so its cleanup cannot change errno first.
    return fail(std::string(std::strerror(errno)));
  }
  return listener;
}

SocketAddress Listener::local_address() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // Gives an empty address without a socket or on failure. After binding to port 0 this reports
  // the port the system picked.
  if (!fd_ || ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  return SocketAddress(reinterpret_cast<const sockaddr*>(&addr), len);
}

// From here on the caller has to close the descriptor.
int Listener::release() { return fd_.release(); }

}  // namespace common::http
