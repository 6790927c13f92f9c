#pragma once
// A loopback port that takes connections and never answers them: a server that has hung. The
// kernel completes each connection from the listen backlog, so clients connect and send their
// request at once, then wait for an answer that never comes.

#include <string>

namespace testkit {

class HungServer {
 public:
  HungServer();
  ~HungServer();
  HungServer(const HungServer&) = delete;
  HungServer& operator=(const HungServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace testkit
