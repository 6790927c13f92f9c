/*
 * Provides loopback TCP ports for failure tests: one with no listener, and a server that sends a
 * greeting and then goes silent. StallingServer handles clients one after another on its own
 * thread and keeps their sockets open until it is destroyed.
 */
#include "testkit/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testkit {
namespace {

int bound_socket(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("no socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel pick a free port, which getsockname then reports. The caller owns the
  // returned descriptor.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("could not bind a loopback port");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

int closed_port() {
  int port = 0;
  ::close(bound_socket(port));
  return port;
}

StallingServer::StallingServer(std::string greeting) : greeting_(std::move(greeting)) {
  fd_ = bound_socket(port_);
  if (::listen(fd_, 16) != 0) throw std::runtime_error("could not listen on a loopback port");
  // The thread starts last, once fd_ is listening.
  thread_ = std::thread([this] { serve(); });
}

StallingServer::~StallingServer() {
  stopping_ = true;
  // Joining before the closes keeps serve() from using closed descriptors.
  if (thread_.joinable()) thread_.join();
  for (int fd : held_) ::close(fd);
  ::close(fd_);
}

void StallingServer::serve() {
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    // The 20 ms limit lets the loop notice stopping_ without a connection.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    held_.push_back(client);
    std::string head;
    char buffer[4096];
    // Reads up to the blank line that ends an HTTP request head; if the peer closes early, the
    // greeting is still attempted.
    while (head.find("\r\n\r\n") == std::string::npos && !stopping_) {
      pollfd c{client, POLLIN, 0};
      if (::poll(&c, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<size_t>(n));
    }
    (void)::send(client, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
  }
}

}  // namespace testkit
