#pragma once
// Loopback ports with a known behaviour, for tests of clients: one that refuses connections and
// one that starts an answer and then stalls. (testkit/hung_server.h never answers at all.)

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

// A port on 127.0.0.1 that nothing listens on (it was free a moment ago): connecting is refused.
int closed_port();

// Accepts each connection on 127.0.0.1, reads the request's head, writes `greeting` (the start
// of an answer) and then keeps the connection open without another byte until the value goes.
class StallingServer {
 public:
  explicit StallingServer(std::string greeting);
  ~StallingServer();
  StallingServer(const StallingServer&) = delete;
  StallingServer& operator=(const StallingServer&) = delete;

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
