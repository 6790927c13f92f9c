#pragma once
// The Messages route over the chat route's small model folders and the fake generator
// factory: requests go through the router's whole stack, and streamed answers are read back
// as named events.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../openai/tests/chat_fixture.h"

namespace tessel::server::anthropic::testing {

using Json = nlohmann::json;
using openai::testing::CaptureWriter;
using openai::testing::ChatModels;

// One server-sent event of an answer body.
struct SseRecord {
  std::string name;
  Json data;
  std::string text;  // the data as sent
};

// The events of an answer body; every event must have one "event:" and one "data:" line.
inline std::vector<SseRecord> named_events(const std::string& body) {
  std::vector<SseRecord> events;
  size_t pos = 0;
  while (pos < body.size()) {
    const size_t end = body.find("\n\n", pos);
    if (end == std::string::npos) {
      ADD_FAILURE() << "unterminated event: " << body.substr(pos);
      break;
    }
    const std::string event = body.substr(pos, end - pos);
    const size_t eol = event.find('\n');
    EXPECT_EQ(event.rfind("event: ", 0), 0u) << event;
    EXPECT_NE(eol, std::string::npos) << event;
    EXPECT_EQ(event.find('\n', eol + 1), std::string::npos) << "one data line: " << event;
    EXPECT_EQ(event.compare(eol + 1, 6, "data: "), 0) << event;
    const std::string text = event.substr(eol + 7);
    events.push_back({event.substr(7, eol - 7), Json::parse(text), text});
    pos = end + 2;
  }
  return events;
}

// The event names in order.
inline std::vector<std::string> names_of(const std::vector<SseRecord>& events) {
  std::vector<std::string> names;
  for (const auto& e : events) names.push_back(e.name);
  return names;
}

class MessagesFixture : public ::testing::Test {
 protected:
  MessagesFixture() {
    state.registry = std::make_shared<const ModelRegistry>(ModelRegistry::from_id_paths(models.pairs()));
    state.factory = factory.factory();
  }

  Router router() const { return build_router(state); }

  HttpResponse post(const Json& body, std::vector<common::http::Header> headers = {},
                    std::function<bool()> connected = {}) const {
    HttpRequest request;
    request.method = "POST";
    request.target = request.path = "/v1/messages";
    request.headers = std::move(headers);
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = body.dump();
    if (connected) request.client_connected = std::move(connected);
    return router().handle(std::move(request));
  }

  // Runs a streamed answer's body to its end and returns its events.
  static std::vector<SseRecord> events_of(HttpResponse& response) {
    CaptureWriter writer;
    EXPECT_TRUE(response.stream) << response.status << " " << response.body;
    if (response.stream) response.stream(writer);
    return named_events(writer.out);
  }

  static std::string header(const HttpResponse& response, std::string_view name) {
    for (const auto& h : response.headers)
      if (h.name == name) return h.value;
    return "";
  }

  // A generator already loaded for `id`, to script its runs.
  std::shared_ptr<testkit::FakeGenerator> loaded(const std::string& id = "m") {
    auto ensured = state.ensure_loaded(id);
    EXPECT_TRUE(ensured.ok());
    return factory.generator(id);
  }

  const engine::GenerationRequest& last_request(const std::string& id = "m") const {
    auto requests = factory.generator(id)->requests();
    EXPECT_FALSE(requests.empty());
    return *requests.back();
  }

  static Json message(std::string model = "m") {
    return Json{{"model", std::move(model)},
                {"max_tokens", 64},
                {"messages", Json::array({{{"role", "user"}, {"content", "hello there"}}})}};
  }

  static Json streamed(Json body) {
    body["stream"] = true;
    return body;
  }

  ChatModels models;
  testkit::FakeGeneratorFactory factory;
  AppState state;
};

}  // namespace tessel::server::anthropic::testing
