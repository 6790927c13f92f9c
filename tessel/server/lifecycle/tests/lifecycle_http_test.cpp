// The model endpoints through the whole server: router, layers and listener.

#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "tessel/server/http/serve.h"
#include "tessel/server/routes/build_router.h"
#include "testkit/raw_http.h"
#include "testkit/slot_state.h"

namespace tessel::server {
namespace {

using nlohmann::json;

// Each test gets its own server on a background thread, and the requests travel over real
// connections to the port that server reports.
class LifecycleOverHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    router_ = std::make_unique<Router>(build_router(slots_.state));
    // The thread's lambda holds its own reference to the promise, so the promise outlives SetUp
    // even when the wait below fails and SetUp returns early.
    auto listening = std::make_shared<std::promise<int>>();
    auto port = listening->get_future();
    thread_ = std::thread([this, listening] {
      // Port 0 lets the system pick a free port. The callback hands the chosen one to SetUp, so no
      // request is sent before the server listens.
      auto served = serve(*router_, "127.0.0.1", 0, signal_, {},
                          [&](const common::http::SocketAddress& a) { listening->set_value(a.port()); });
      EXPECT_TRUE(served.ok());
    });
    ASSERT_EQ(port.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    port_ = port.get();
  }
  void TearDown() override {
    // Held loads are let go before shutdown, so none is still blocked while join waits for the
    // server's thread.
    slots_.factory.release_loads();
    signal_.trigger();
    thread_.join();
  }

  testkit::RawResponse send(const std::string& method, const std::string& target, const std::string& body = "",
                            const std::string& headers = "") {
    return testkit::exchange(port_, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                        headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  testkit::SlotState slots_;
  std::unique_ptr<Router> router_;
  ShutdownSignal signal_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(LifecycleOverHttp, LoadStatusListAndUnload) {
  auto loaded = send("POST", "/v1/models/a/load", R"({"keep_alive": -1})", "Content-Type: application/json\r\n");
  EXPECT_EQ(loaded.status, 200);
  EXPECT_EQ(loaded.headers["content-type"], "application/json");
  EXPECT_EQ(loaded.body, R"({"ok":true,"model":"a"})");

  EXPECT_EQ(json::parse(send("GET", "/v1/models/a/status").body)["loaded"], true);
  json listed = json::parse(send("GET", "/v1/models").body);
  EXPECT_EQ(listed["data"].size(), 3u);
  // Entries come in id order, so index 0 is "a", the loaded one, and index 1 is "b".
  EXPECT_EQ(listed["data"][0]["loaded"], true);
  EXPECT_EQ(listed["data"][1]["loaded"], false);

  // A percent-escaped id is decoded before it is looked up.
  EXPECT_EQ(send("POST", "/v1/models/%61/unload").body, R"({"ok":true})");
  // The request before this one already unloaded "a", so a second unload finds nothing and answers
  // 404.
  EXPECT_EQ(send("POST", "/v1/models/a/unload").status, 404);
  EXPECT_EQ(send("GET", "/v1/models/nope/status").status, 404);
  EXPECT_EQ(send("DELETE", "/v1/models/a/load").status, 405);
}

TEST_F(LifecycleOverHttp, HealthAndTheModelListAnswerWhileModelsLoad) {
  slots_.factory.hold_loads();
  std::vector<std::future<testkit::RawResponse>> loads;
  // Four requests make only three loads: the second request for "a" waits for the load the first
  // one started.
  for (const char* id : {"a", "a", "b", "c"}) {
    loads.push_back(std::async(std::launch::async, [this, id] { return send("POST", "/v1/models/" + std::string(id) + "/load"); }));
  }
  ASSERT_TRUE(slots_.factory.wait_for_held_loads(3));
  // Without this wait the second "a" request might arrive after the release, and the single-load
  // check below would not cover two overlapping requests.
  ASSERT_TRUE(testkit::SlotState::eventually([&] { return slots_.waiting_for("a") == 1; }));

  auto health = send("GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"ok":true})");
  json listed = json::parse(send("GET", "/v1/models").body);
  for (const auto& model : listed["data"]) EXPECT_EQ(model["loaded"], false);
  EXPECT_EQ(json::parse(send("GET", "/v1/models/a/status").body)["loaded"], false);

  slots_.factory.release_loads();
  for (auto& load : loads) EXPECT_EQ(load.get().status, 200);
  EXPECT_EQ(slots_.factory.loads_of("a"), 1u);
  // All three loads succeed and answer 200, yet only one model stays loaded.
  EXPECT_EQ(slots_.loaded_ids().size(), 1u) << "the default limit of one model";
}

}  // namespace
}  // namespace tessel::server
