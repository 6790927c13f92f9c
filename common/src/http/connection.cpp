#include "connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/http/socket_address.h"

namespace common::http {
namespace {

using AddressOf = int (*)(int, sockaddr*, socklen_t*);

void address_of(int fd, AddressOf fn, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (fn(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
  SocketAddress a(reinterpret_cast<const sockaddr*>(&addr), len);
  auto text = a.to_string();
  ip = text.substr(0, text.rfind(':'));
  if (ip.starts_with("[")) ip = ip.substr(1, ip.size() - 2);
  port = a.port();
}

}  // namespace

ConnectionStream::ConnectionStream(Connection& conn, const std::atomic<bool>& cut,
                                   std::chrono::milliseconds write_timeout, std::chrono::milliseconds stall_timeout)
    : conn_(conn), cut_(cut), write_timeout_(write_timeout), stall_timeout_(stall_timeout) {
  const auto& f = conn.framing;
  switch (f.body) {
    case Framing::Body::None: end_ = f.head_size; break;
    case Framing::Body::Length: end_ = f.head_size + f.content_length; break;
    case Framing::Body::Chunked: end_ = SIZE_MAX; break;
  }
}

bool ConnectionStream::is_readable() const {
  if (pos_ < conn_.buffer.size()) return true;
  pollfd p{conn_.fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

bool ConnectionStream::is_writable() const {
  if (!peer_open()) return false;
  pollfd p{conn_.fd, POLLOUT, 0};
  int r = ::poll(&p, 1, static_cast<int>(write_timeout_.count()));
  return r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
}

ssize_t ConnectionStream::read(char* ptr, size_t size) {
  if (pos_ >= end_) return 0;
  size = std::min(size, end_ - pos_);
  if (pos_ < conn_.buffer.size()) {
    size_t n = std::min(size, conn_.buffer.size() - pos_);
    std::memcpy(ptr, conn_.buffer.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  while (!cut_.load()) {
    pollfd p{conn_.fd, POLLIN, 0};
    int r = ::poll(&p, 1, millis_until(std::min(conn_.request_deadline, Clock::now() + stall_timeout_)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;  // the request's deadline passed, or the client stopped sending
    ssize_t n = ::recv(conn_.fd, ptr, size, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n > 0) pos_ += static_cast<size_t>(n);
    return n;
  }
  return -1;
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
  while (!cut_.load()) {
    pollfd p{conn_.fd, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(write_timeout_.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return -1;
    ssize_t n = ::send(conn_.fd, ptr, size, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    return n;
  }
  return -1;
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  address_of(conn_.fd, ::getpeername, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  address_of(conn_.fd, ::getsockname, ip, port);
}

bool ConnectionStream::peer_open() const {
  if (cut_.load()) return false;
  pollfd p{conn_.fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return true;
  if (p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) return false;
  char byte;
  ssize_t n = ::recv(conn_.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
}

}  // namespace common::http
