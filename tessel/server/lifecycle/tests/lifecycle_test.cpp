/*
 * Calls the list, retrieve, load, unload and status handlers directly, without a router or a
 * socket, and checks their exact answers. Each test builds its own SlotState, whose state the
 * handlers receive and whose factory counts loads or makes them fail. Time is moved with advance,
 * so ages and idle seconds can be checked without real waiting. Next to the answers, the tests
 * check the error counters, the captured log events and the slots themselves, since a refused
 * request must leave no model loaded.
 */
#include "tessel/server/lifecycle/lifecycle.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "testkit/slot_state.h"

namespace tessel::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testkit::SlotState;

// Builds the request a handler would get from the router. An empty id adds no path parameter, as
// for the list route, and without a content type no header is added at all, which differs from an
// empty header. The method is POST for every handler, the reading ones included.
HttpResponse call(HttpResponse (*handler)(AppState, RouteRequest&), const AppState& state, std::string id = "",
                  std::optional<std::string> content_type = std::nullopt, std::string body = "") {
  RouteRequest request;
  request.http.method = "POST";
  if (!id.empty()) request.params.push_back(std::move(id));
  if (content_type) request.http.headers.push_back({"Content-Type", *content_type});
  request.http.body = std::move(body);
  return handler(state, request);
}

uint64_t unix_now() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Reads the policy under the shared lock, because slots can be changed by other threads. When the
// id has no slot the test is already marked as failed, and the pin policy returned only gives the
// caller a value to go on with.
KeepAlivePolicy policy_of(const SlotState& s, const std::string& id) {
  std::shared_lock lock(s.state.loaded_models->lock);
  for (const auto& slot : s.state.loaded_models->models)
    if (slot.id == id) return slot.keep_alive;
  ADD_FAILURE() << id << " is not loaded";
  return KeepAlivePolicy::pin();
}

TEST(ListModels, EveryRegisteredModelInIdOrderWithItsLoadedState) {
  SlotState empty(std::vector<std::string>{});
  auto none = call(list_models, empty.state);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.content_type, "application/json");
  EXPECT_EQ(none.body, R"({"object":"list","data":[]})");

  // Ids are ordered by their bytes, not as words or numbers: "Zeta" precedes "b" because capitals
  // sort before small letters, and "model-10" precedes "model-2" because '1' is less than '2'.
  SlotState s({"model-2", "b", "model-10", "Zeta"});
  EXPECT_EQ(call(list_models, s.state).body,
            R"({"object":"list","data":[)"
            R"({"id":"Zeta","object":"model","created":0,"owned_by":"tessel","loaded":false},)"
            R"({"id":"b","object":"model","created":0,"owned_by":"tessel","loaded":false},)"
            R"({"id":"model-10","object":"model","created":0,"owned_by":"tessel","loaded":false},)"
            R"({"id":"model-2","object":"model","created":0,"owned_by":"tessel","loaded":false}]})");

  ASSERT_TRUE(s.state.ensure_loaded("b").ok());
  s.advance(3s);
  // Loading a model that is already loaded counts as a use: it moves last_used but not loaded_at.
  // After the 3 s and 2 s steps the load is 5 s old and the last use 2 s old.
  ASSERT_TRUE(s.state.ensure_loaded("b").ok());
  s.advance(2s);
  const uint64_t now = unix_now();
  json listed = json::parse(call(list_models, s.state).body);
  const json& b = listed["data"][1];
  EXPECT_EQ(b["id"], "b");
  EXPECT_EQ(b["loaded"], true);
  // The handler reads the wall clock itself, slightly later than the test did, so the second may
  // have changed in between. The tolerance of 1 allows for that.
  EXPECT_NEAR(b["loaded_at"].get<double>(), static_cast<double>(now - 5), 1.0);
  EXPECT_NEAR(b["last_used"].get<double>(), static_cast<double>(now - 2), 1.0);
  // An entry that is not loaded leaves the time fields out, whereas the status route gives them as
  // null.
  EXPECT_FALSE(listed["data"][0].contains("loaded_at"));
}

// GET /v1/models/{id}: the entry the list shows for that id (the OpenAI client's retrieve), or 404.
TEST(RetrieveModel, OneEntryOfTheListOr404) {
  SlotState s({"a", "b"});
  ASSERT_TRUE(s.state.ensure_loaded("b").ok());
  const json listed = json::parse(call(list_models, s.state).body);
  for (size_t i = 0; i < 2; ++i) {
    const std::string id = listed["data"][i]["id"];
    auto one = call(retrieve_model, s.state, id);
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(one.content_type, "application/json");
    EXPECT_EQ(json::parse(one.body)["id"], id);
    EXPECT_EQ(json::parse(one.body)["loaded"], listed["data"][i]["loaded"]);
  }
  // Read right before the failing call, so that the difference checked below belongs to that call
  // alone.
  const uint64_t before = s.state.errors->get(ApiError::NotFound);
  // A long id is shortened in the message: of the 300 characters 64 are shown, followed by an
  // ellipsis, which takes three bytes in UTF-8.
  auto missing = call(retrieve_model, s.state, std::string(300, 'x'));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json::parse(missing.body)["error"]["message"],
            "model '" + std::string(64, 'x') + "\xE2\x80\xA6' not found in registry");
  EXPECT_EQ(s.state.errors->get(ApiError::NotFound), before + 1);
}

TEST(LoadModel, LoadsOnceAndAppliesTheKeepAliveOfItsBody) {
  SlotState s;
  auto first = call(load_model, s.state, "a");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"ok":true,"model":"a"})");
  EXPECT_EQ(call(load_model, s.state, "a").body, R"({"ok":true,"model":"a"})");
  EXPECT_EQ(s.factory.loads_of("a"), 1u);
  // The load endpoint holds no lease once it has answered.
  EXPECT_EQ(s.state.loaded_models->models[0].use->in_flight.load(), 0u);

  // The order of the rows matters. The first sets 300 seconds, and the next two, which carry no
  // override, must leave that value in place. The row with 0 comes last because it makes the model
  // unload.
  const std::pair<std::string, KeepAlivePolicy> bodies[] = {
      {R"({"keep_alive": 300})", KeepAlivePolicy::idle(300)},
      {R"({"keep_alive": null})", KeepAlivePolicy::idle(300)},
      {R"({})", KeepAlivePolicy::idle(300)},
      {R"({"options": {}, "keep_alive": -1})", KeepAlivePolicy::pin()},
      {R"({"keep_alive": 0})", KeepAlivePolicy::unload_after()},
  };
  s.state.keep_alive = KeepAlivePolicy::pin();  // the override, not the server's policy, decides
  for (const auto& [body, policy] : bodies) {
    common::LogCapture logs;
    auto res = call(load_model, s.state, "a", "application/json; charset=utf-8", body);
    ASSERT_EQ(res.status, 200) << body << ": " << res.body;
    // With keep_alive 0 the slot goes away by itself, so its policy cannot be read reliably. The
    // test waits for the slot to disappear instead.
    if (policy == KeepAlivePolicy::unload_after()) {
      s.advance(2ms);  // idle: goes a millisecond later
      ASSERT_TRUE(SlotState::eventually([&] { return !s.loaded("a"); }));
    } else {
      EXPECT_EQ(policy_of(s, "a"), policy) << body;
    }
    // True for the rows with 300, -1 and 0. A null and a missing keep_alive both mean no override,
    // so neither may log one.
    const bool overrides = body.find("keep_alive\": ") != std::string::npos && body.find("null") == std::string::npos;
    EXPECT_EQ(logs.find("load: applying per-request keep_alive override").size(), overrides ? 1u : 0u) << body;
  }
}

TEST(LoadModel, RefusalsAndFailures) {
  SlotState s;
  struct Case {
    std::string id;
    std::optional<std::string> content_type;
    std::string body;
    int status;
    std::string type;  // error type of a JSON error body; "" for a plain-text refusal
  };
  // The rows also fix the order of the checks. The unknown id "x" with a text/plain body gets 415,
  // not 404, so the body is judged before the model is looked up. An empty body is refused as bad
  // JSON only when it is declared as JSON; with no content type it counts as no body, and the
  // lookup goes ahead.
  const Case cases[] = {
      {"a", "application/json", "", 400, ""},
      {"a", "application/json", "{", 400, ""},
      {"a", "application/json", R"({"keep_alive": "5m"})", 422, ""},
      {"a", "application/json", R"({"keep_alive": 1.5})", 422, ""},
      {"a", "application/json", R"({"keep_alive": 1, "keep_alive": 2})", 422, ""},
      {"x", "text/plain", "{}", 415, ""},
      {"x", std::nullopt, "", 404, "model_not_found"},
      {"x", "application/json", R"({"keep_alive": 5})", 404, "model_not_found"},
  };
  for (const auto& c : cases) {
    auto res = call(load_model, s.state, c.id, c.content_type, c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    if (!c.type.empty()) {
      EXPECT_EQ(res.body, R"({"error":{"message":"model ')" + c.id + R"(' not found in registry","type":")" + c.type + R"("}})");
    }
  }
  // Only the two 404 rows are counted here; the 415 for the same unknown id is not.
  EXPECT_EQ(s.state.errors->get(ApiError::NotFound), 2u);
  EXPECT_TRUE(s.loaded_ids().empty());

  // From here on loads fail in the factory. The cause it gives must reach the client inside the
  // 503 message, and the failure counts as Upstream, not as NotFound.
  s.factory.fail_loads("no weights");
  common::LogCapture logs;
  auto failed = call(load_model, s.state, "b");
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.body,
            R"({"error":{"message":"failed to load model 'b': other: no weights","type":"service_unavailable"}})");
  EXPECT_EQ(s.state.errors->get(ApiError::Upstream), 1u);
  ASSERT_EQ(logs.find("load: failed").size(), 1u);
  EXPECT_EQ(logs.find("load: failed")[0].level, common::LogLevel::Error);
}

TEST(UnloadModel, UnloadsALoadedModelOnly) {
  SlotState s;
  // "a" is registered but not loaded and "x" is not registered at all; unload answers both alike.
  // The last check of this test shows that these 404s leave the NotFound counter at 0.
  for (const char* id : {"a", "x"}) {
    auto res = call(unload_model, s.state, id);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, R"({"ok":false,"message":"model ')" + std::string(id) + R"(' is not loaded"})");
  }
  ASSERT_TRUE(s.state.ensure_loaded("a").ok());
  auto res = call(unload_model, s.state, "a");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"ok":true})");
  EXPECT_FALSE(s.loaded("a"));
  EXPECT_EQ(s.state.errors->get(ApiError::NotFound), 0u);
}

TEST(ModelStatus, NotLoadedLoadedAndUnknown) {
  SlotState s;
  EXPECT_EQ(call(model_status, s.state, "a").body,
            R"({"id":"a","loaded":false,"loaded_at":null,"last_used":null,"idle_secs":null})");
  auto unknown = call(model_status, s.state, "x");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(json::parse(unknown.body)["error"]["type"], "model_not_found");
  EXPECT_EQ(s.state.errors->get(ApiError::NotFound), 1u);

  ASSERT_TRUE(s.state.ensure_loaded("a").ok());
  json fresh = json::parse(call(model_status, s.state, "a").body);
  EXPECT_EQ(fresh["loaded"], true);
  EXPECT_EQ(fresh["idle_secs"], 0);
  // Both instants are worked out from the same pair of clock readings, so with no time between
  // load and use they are exactly equal, not just close.
  EXPECT_EQ(fresh["loaded_at"], fresh["last_used"]);
  EXPECT_NEAR(fresh["loaded_at"].get<double>(), static_cast<double>(unix_now()), 1.0);

  s.advance(7s);
  json idle = json::parse(call(model_status, s.state, "a").body);
  // Had the status call counted as a use before reading the slot, this would be 0 and last_used
  // would be 7 s later than loaded_at.
  EXPECT_EQ(idle["idle_secs"], 7);
  EXPECT_EQ(idle["last_used"], idle["loaded_at"]);  // the status route is no use
}

}  // namespace
}  // namespace tessel::server
