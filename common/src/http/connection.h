#pragma once
// One client connection of the HTTP server, and the stream through which the HTTP library
// reads its request and writes the reply.

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <string>

#include "framing.h"

namespace common::http {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll(), rounded up, never negative.
inline int millis_until(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

enum class Phase {
  Idle,       // waiting for the first byte of a request
  Head,       // reading the head, under the request deadline
  Body,       // reading a small body ahead, under the request deadline
  Parked,     // waiting for a worker allowed to read a large body; not read meanwhile
  Active,     // owned by a worker
  Lingering,  // reply sent, write side shut: reading what the client still sends, then closing
};

struct Connection {
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  std::string buffer;  // received bytes not yet consumed; the current request starts at 0
  size_t scan_from = 0;
  Phase phase = Phase::Idle;
  bool watched = false;
  Clock::time_point deadline;          // end of the current phase (Idle, Head, Body, Lingering)
  Clock::time_point request_deadline;  // head and body of the current request
  Clock::time_point parked_at;
  Clock::time_point waiting_since;  // accepted, or last given back: how long it has held a place unserved
  Framing framing;
  size_t served = 0;
  bool holds_reader_slot = false;
};

// The library reads requests and writes replies through this stream: first the bytes the
// intake already read, then the socket, never past the end of the current request.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(Connection& conn, const std::atomic<bool>& cut, std::chrono::milliseconds write_timeout,
                   std::chrono::milliseconds stall_timeout);

  Connection& connection() { return conn_; }
  size_t consumed() const { return pos_; }
  // True when the request was read exactly to its end, so the next one starts cleanly.
  bool at_message_end() const { return end_ != SIZE_MAX && pos_ == end_; }
  // False once the client closed or reset its side, or the server cut the connection.
  bool peer_open() const;

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return conn_.fd; }

 private:
  Connection& conn_;
  const std::atomic<bool>& cut_;  // set when a stop's time limit has passed
  std::chrono::milliseconds write_timeout_;
  std::chrono::milliseconds stall_timeout_;  // the longest wait for a next byte of the request
  size_t pos_ = 0;
  size_t end_ = 0;
};

}  // namespace common::http
