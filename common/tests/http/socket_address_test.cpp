/*
 * Checks how addresses are read from text and names, and how a listener behaves on real loopback
 * sockets. The parse cases go from text to address and back, so an accepted literal must print as
 * it was given. The listener tests bind port 0 and then ask local_address() for the port the
 * system picked, which the later open and connects use. None of them accepts a connection.
 */
#include "common/http/socket_address.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "common/http/listener.h"

namespace common::http {
namespace {

TEST(SocketAddress, LiteralsOnly) {
  struct Case {
    const char* text;
    const char* shown;  // nullptr: refused
    bool loopback = false;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080", true},
      {"127.9.9.9:1", "127.9.9.9:1", true},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"192.168.1.5:65535", "192.168.1.5:65535"},
      {"[::1]:8080", "[::1]:8080", true},
      {"[::]:80", "[::]:80"},
      {"[::ffff:127.0.0.1]:80", "[::ffff:127.0.0.1]:80", true},
      {"localhost:8080", nullptr},
      {"::1:8080", nullptr},
      {"[::1]", nullptr},
      {"127.0.0.1", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:-1", nullptr},
      {"127.000.0.1:80", nullptr},
      {"[localhost]:80", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = SocketAddress::parse(c.text);
    ASSERT_EQ(parsed.has_value(), c.shown != nullptr) << c.text;
    if (!parsed) continue;
    EXPECT_EQ(parsed->to_string(), c.shown);
    EXPECT_EQ(parsed->is_loopback(), c.loopback) << c.text;
  }
}

TEST(SocketAddress, ResolvesNames) {
  auto resolved = SocketAddress::resolve("localhost", 7);
  ASSERT_TRUE(resolved.ok()) << resolved.error();
  for (const auto& a : *resolved) {
    EXPECT_TRUE(a.is_loopback()) << a.to_string();
    EXPECT_EQ(a.port(), 7);
  }
}

TEST(Listener, ReportsTheChosenPortAndRefusesAPortInUse) {
  auto first = Listener::open(*SocketAddress::parse("127.0.0.1:0"));
  ASSERT_TRUE(first.ok()) << first.error();
  auto bound = first->local_address();
  EXPECT_NE(bound.port(), 0);
  // The first listener still holds the port here, which is what makes this open fail.
  auto second = Listener::open(bound);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "Address already in use");
}

// A burst of clients is queued by the system until the server accepts them: with the HTTP
// library's own backlog of 5, most of 128 simultaneous connects waited for a SYN retry (1 s
// and more).
TEST(Listener, QueuesABurstOf128Connections) {
  auto listener = Listener::open(*SocketAddress::parse("127.0.0.1:0"));
  ASSERT_TRUE(listener.ok()) << listener.error();
  auto address = listener->local_address();
  std::vector<int> clients;
  for (int i = 0; i < kListenBacklog; ++i) {
    // Non-blocking, so connect() returns at once and the handshakes overlap instead of running one
    // by one.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, address.raw(), address.raw_size());
    clients.push_back(fd);
  }
  // Nothing accepts; every handshake must still complete well before a SYN retry.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  size_t connected = 0;
  for (int fd : clients) {
    // The deadline is shared: once it has passed, clients not yet polled are left uncounted.
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 10) > 0) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        // poll() also wakes for a connect that failed, so only a zero SO_ERROR counts as
        // connected.
        if (err == 0) ++connected;
        break;
      }
    }
  }
  for (int fd : clients) ::close(fd);
  EXPECT_EQ(connected, clients.size());
}

}  // namespace
}  // namespace common::http
