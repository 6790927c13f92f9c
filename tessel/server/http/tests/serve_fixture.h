#pragma once
// tessel's HTTP front served on 127.0.0.1 with a free port, stopped through its shutdown
// signal, for one test.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "tessel/server/http/serve.h"
#include "testkit/raw_http.h"

namespace tessel::server::testing {

class ServeFixture : public ::testing::Test {
 protected:
  void start(std::vector<Route> routes, AppState state = {}, ServeOptions options = {}) {
    router_ = std::make_unique<Router>(std::move(state), std::move(routes));
    signal_ = std::make_unique<ShutdownSignal>();
    auto listening = std::make_shared<std::promise<int>>();
    auto port = listening->get_future();
    thread_ = std::thread([this, options, listening] {
      result_ = serve(*router_, "127.0.0.1", 0, *signal_, options,
                      [&](const common::http::SocketAddress& a) { listening->set_value(a.port()); });
    });
    ASSERT_EQ(port.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    port_ = port.get();
  }
  // Triggers the stop and waits for serve() to return.
  void stop() {
    if (signal_) signal_->trigger();
    if (thread_.joinable()) thread_.join();
  }
  void TearDown() override { stop(); }

  testkit::RawResponse send_raw(const std::string& raw) { return testkit::exchange(port_, raw); }

  int port_ = 0;
  std::unique_ptr<Router> router_;
  std::unique_ptr<ShutdownSignal> signal_;
  std::thread thread_;
  std::optional<common::Result<void, std::string>> result_;
};

// One request that asks the server to close the connection after its answer.
inline std::string request(const std::string& method, const std::string& target, const std::string& body = "",
                           const std::string& extra_headers = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace tessel::server::testing
