/*
 * Gives a test a running server, a way to send it raw bytes and a teardown that ends it. start()
 * opens the listener, notes its port and hands it over before the thread enters run(), so a client
 * can connect as soon as start() returns.
 */
#pragma once
// An HttpServer on 127.0.0.1 with a free port, run on its own thread for one test.

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "common/http/server.h"
#include "testkit/raw_http.h"

namespace common::http::testing {

class ServerFixture : public ::testing::Test {
 protected:
  void start(Handler handler, ServerOptions options = {}) {
    server_ = std::make_unique<HttpServer>(options, std::move(handler));
    auto listener = Listener::open(*SocketAddress::parse("127.0.0.1:0"));
    ASSERT_TRUE(listener.ok()) << listener.error();
    port_ = listener->local_address().port();
    server_->adopt(std::move(*listener));
    thread_ = std::thread([this] { server_->run(); });
  }
  void TearDown() override { stop_and_join(std::chrono::milliseconds(0)); }
  // Copes with a server never made and a thread already joined, so a test may join by itself
  // before TearDown comes.
  void stop_and_join(std::chrono::milliseconds limit) {
    if (server_) server_->stop(limit);
    if (thread_.joinable()) thread_.join();
  }
  testkit::RawResponse send_raw(const std::string& raw) { return testkit::exchange(port_, raw); }

  int port_ = 0;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

// Each line in extra_headers must end in CRLF, or it would run into Content-Length.
inline std::string request(const std::string& method, const std::string& target, const std::string& body = "",
                           const std::string& extra_headers = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace common::http::testing
