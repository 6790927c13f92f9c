/*
 * Listens on a kernel-chosen loopback port but does not accept. The kernel completes connections
 * from the backlog by itself, so a client can connect and send a request, then waits for a reply
 * that does not come.
 */
#include "testkit/hung_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testkit {

HungServer::HungServer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 128) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("could not open a loopback listener");
  port_ = ntohs(addr.sin_port);
}

HungServer::~HungServer() {
  if (fd_ >= 0) ::close(fd_);
}

std::string HungServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace testkit
