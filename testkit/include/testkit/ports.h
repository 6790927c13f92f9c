#pragma once
// Loopback ports with a known behaviour, for tests of clients: one that refuses connections and
// one that accepts them but answers late or never.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

// A port on 127.0.0.1 that nothing listens on (it was free a moment ago): connecting is refused.
int closed_port();

// A socket listening on 127.0.0.1. Without a greeting it never accepts, so a client connects
// (the system completes the handshake) and then waits for an answer that never comes. With a
// greeting it accepts each connection, reads the request's head, writes the greeting and then
// keeps the connection open without another byte until the value goes away.
class SilentListener {
 public:
  explicit SilentListener(std::string greeting = "");
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve();

  int fd_ = -1;
  int port_ = 0;
  std::string greeting_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<int> held_;
};

}  // namespace testkit
