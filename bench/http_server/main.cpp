// HTTP server benchmark: many clients at once, one connection per request (as quarry's MCP
// service serves them), against the shared server with a handler that works for a moment.
// Prints request latency percentiles and how many connects waited for a SYN retry, with the
// server's listen backlog and, for comparison, the backlog of 5 the HTTP library has built in.
//
//   http_server_bench [clients=32] [requests=2000] [handler_ms=2]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/http/listener.h"
#include "common/http/server.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace http = common::http;

// Measures a loopback HTTP server under concurrent one-shot connections, once per listen backlog.
// Client threads draw tickets from a shared counter, and each ticket becomes one blocking request
// whose timings land in a Sample. When the tickets run out, the clients are joined, the server is
// stopped, and the samples are merged into one line of percentiles.
struct Sample {
  double total_ms = 0;
  double connect_ms = 0;
  bool ok = false;
};

// Connect time and total time share one starting point, so total_ms includes the connect. A failed
// connect returns the defaults: not ok, both times zero.
Sample one_request(uint16_t port) {
  Sample s;
  auto start = Clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return s;
  }
  s.connect_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // Content-Length 2 matches the body "{}". MSG_NOSIGNAL turns a write to a closed peer into an
  // error return; otherwise SIGPIPE would end the whole benchmark.
  std::string req = "POST /mcp HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  char buf[4096];
  std::string got;
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // End of stream and a receive error both end the loop; the status line received so far then
    // decides ok.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  s.ok = got.starts_with("HTTP/1.1 200");
  s.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return s;
}

void run_case(const char* name, int backlog, int clients, int requests, int handler_ms) {
  http::ServerOptions options;
  options.workers = 16;
  options.max_requests_per_connection = 1;
  http::HttpServer server(options, [handler_ms](http::Request&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(handler_ms));
    http::Response r;
    r.content_type = "application/json";
    r.body = "{}";
    return r;
  });
  // Port 0 lets the kernel pick a free port, which is read back before the listener is moved into
  // the server.
  auto listener = http::Listener::open(*http::SocketAddress::parse("127.0.0.1:0"), backlog);
  if (!listener.ok()) {
    std::fprintf(stderr, "listen: %s\n", listener.error().c_str());
    std::exit(1);
  }
  uint16_t port = listener->local_address().port();
  server.adopt(std::move(*listener));
  std::thread serving([&] { server.run(); });

  std::atomic<int> next{0};
  // Sized before the threads start and never resized; each client appends only to its own vector,
  // so no lock is needed.
  std::vector<std::vector<Sample>> per_client(static_cast<size_t>(clients));
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      while (next.fetch_add(1) < requests) per_client[static_cast<size_t>(c)].push_back(one_request(port));
    });
  }
  for (auto& t : threads) t.join();
  // Taken before stop(), so shutdown does not count towards req/s.
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  server.stop(std::chrono::seconds(1));
  serving.join();

  std::vector<double> totals;
  int failed = 0, slow_connects = 0;
  for (const auto& samples : per_client) {
    for (const auto& s : samples) {
      if (!s.ok) ++failed;
      // A loopback connect normally takes far less than 500 ms, while a dropped SYN is first
      // resent after about a second, so the threshold separates the two.
      if (s.connect_ms > 500) ++slow_connects;
      totals.push_back(s.total_ms);
    }
  }
  std::sort(totals.begin(), totals.end());
  // With 2000 samples, p = 0.50 gives index 1000; min keeps p = 1 on the last element.
  auto pct = [&](double p) { return totals[std::min(totals.size() - 1, static_cast<size_t>(p * totals.size()))]; };
  std::printf("%-12s %4d clients %6zu requests %8.0f req/s   p50 %7.2f ms  p99 %8.2f ms  max %8.2f ms  "
              "SYN retries %4d  failed %d\n",
              name, clients, totals.size(), totals.size() / secs, pct(0.50), pct(0.99), totals.back(), slow_connects,
              failed);
}

}  // namespace

int main(int argc, char** argv) {
  int clients = argc > 1 ? std::atoi(argv[1]) : 32;
  int requests = argc > 2 ? std::atoi(argv[2]) : 2000;
  int handler_ms = argc > 3 ? std::atoi(argv[3]) : 2;
  run_case("backlog 128", http::kListenBacklog, clients, requests, handler_ms);
  run_case("backlog 5", 5, clients, requests, handler_ms);
  return 0;
}
