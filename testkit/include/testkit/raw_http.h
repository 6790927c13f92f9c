#pragma once
// A bare HTTP/1.1 client over a socket, for exact requests (odd headers, missing lengths,
// pipelined bytes, slow senders) and for reading every byte the server sends.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <map>
#include <string>
#include <thread>

namespace testkit {

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string raw;
};

class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }

  bool send_all(const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads until the server closes the connection or `timeout` passes; true when it closed.
  bool read_until_closed(std::string& out, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    while (true) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      out.append(buf, static_cast<size_t>(n));
    }
  }

  // Reads until `marker` has arrived.
  bool read_until(std::string& out, std::string_view marker,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    while (out.find(marker) == std::string::npos) {
      if (!read_some(out, timeout)) return false;
    }
    return true;
  }

  // Reads at least one more byte; false on timeout, end of stream or error.
  bool read_some(std::string& out, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    char buf[65536];
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
    return true;
  }

  // Reads one whole response framed by Content-Length (or none), leaving the connection
  // open; bytes after it stay in `pending_`.
  std::string read_response(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    while (true) {
      auto head_end = pending_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        size_t length = 0;
        std::string head = pending_.substr(0, head_end);
        for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        auto at = head.find("\r\ncontent-length:");
        if (at != std::string::npos) length = std::stoul(head.substr(at + 17));
        size_t total = head_end + 4 + length;
        if (pending_.size() >= total) {
          std::string out = pending_.substr(0, total);
          pending_.erase(0, total);
          return out;
        }
      }
      if (!read_some(pending_, timeout)) return {};
    }
  }

  // Shuts the sending side, as a client does that has said everything.
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

inline RawResponse parse_response(const std::string& raw) {
  RawResponse r;
  r.raw = raw;
  auto head_end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || head_end == std::string::npos) return r;
  // Whatever answered on the port may not be an HTTP server: a status line without a number is
  // status 0, never an exception out of the test.
  int status = 0;
  if (std::from_chars(raw.data() + 9, raw.data() + 12, status).ec != std::errc() || status < 100) return r;
  r.status = status;
  size_t pos = raw.find("\r\n") + 2;
  while (pos < head_end) {
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers[name] = value;
    pos = eol + 2;
  }
  r.body = raw.substr(head_end + 4);
  return r;
}

// True once connecting to the port is refused (a server that stops accepting does so a moment
// after it is told to), waiting at most `timeout`.
inline bool refuses_connections(int port, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (RawConnection(port).connected()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Sends one request and reads everything until the server closes the connection.
inline RawResponse exchange(int port, const std::string& request) {
  RawConnection conn(port);
  std::string raw;
  if (!conn.connected() || !conn.send_all(request)) return {};
  conn.read_until_closed(raw);
  return parse_response(raw);
}

}  // namespace testkit
