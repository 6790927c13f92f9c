#pragma once
// A server the real-model checks start on a loopback port and talk to with bare HTTP: a port
// picked at random, one request answered whole, and a start that waits until the server names
// its model (and tries another port when one was taken).

#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "testkit/child_process.h"
#include "testkit/raw_http.h"

namespace local_server {

using namespace std::chrono_literals;

inline int free_port() {
  static std::mt19937 rng(std::random_device{}());
  for (;;) {
    const int port = 20000 + int(rng() % 12000);
    if (!testkit::RawConnection(port).connected()) return port;
  }
}

inline std::string post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

inline testkit::RawResponse exchange(int port, const std::string& request, std::chrono::milliseconds limit) {
  testkit::RawConnection conn(port);
  std::string raw;
  if (!conn.connected() || !conn.send_all(request)) return {};
  conn.read_until_closed(raw, limit);
  return testkit::parse_response(raw);
}

// A server is started on a port picked at random, which another test's server may take in the
// moment before it binds: it then exits on its bind while the other one answers. So a server
// counts as started only once /v1/models names the model it was given; one that exits first, or
// finds its port answered by another, is started again on another port.
struct StartedServer {
  int port = 0;
  std::unique_ptr<testkit::ChildProcess> process;
  std::string failure;  // empty when started
};

inline StartedServer start_server(const std::function<std::unique_ptr<testkit::ChildProcess>(int port)>& start,
                           const std::string& model_name, std::chrono::seconds limit) {
  StartedServer out;
  for (int attempt = 0; attempt < 5; ++attempt) {
    out.port = free_port();
    out.process = start(out.port);
    bool taken = false;
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
      if (out.process->exited()) break;
      const auto models =
          exchange(out.port, "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 5s);
      if (models.status == 200) {
        if (models.body.find(model_name) != std::string::npos) return out;
        taken = true;
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    out.failure = out.process->log();
    if (!taken && !out.process->exited()) {
      out.failure = "the server did not answer within the limit: " + out.failure;
      return out;
    }
  }
  out.failure = "five ports in a row were taken: " + out.failure;
  return out;
}

}  // namespace local_server
