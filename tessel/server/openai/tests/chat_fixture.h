#pragma once
// The chat route over the generation routes' fixture: requests posted to
// /v1/chat/completions, and streamed answers read back as the data of their events.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessel/server/completion/test_support/route_fixture.h"

namespace tessel::server::openai::testing {

using completion::testing::CaptureWriter;
using completion::testing::ChatModels;
using Json = nlohmann::json;

// The data of each server-sent event of an answer body.
inline std::vector<std::string> sse_data(const std::string& body) {
  std::vector<std::string> events;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find("\n\n", pos);
    if (end == std::string::npos) break;
    std::string event = body.substr(pos, end - pos);
    EXPECT_EQ(event.rfind("data: ", 0), 0u) << event;
    events.push_back(event.substr(6));
    pos = end + 2;
  }
  return events;
}

class ChatFixture : public completion::testing::RouteFixture {
 protected:
  HttpResponse post(const Json& body, std::vector<common::http::Header> headers = {}) const {
    return post_text(body.dump(), std::move(headers));
  }
  HttpResponse post_text(std::string body, std::vector<common::http::Header> headers = {}) const {
    return post_to("/v1/chat/completions", std::move(body), std::move(headers));
  }

  // Runs a streamed answer's body to its end and returns its events.
  static std::vector<std::string> events_of(HttpResponse& response) {
    CaptureWriter writer;
    EXPECT_TRUE(response.stream) << response.body;
    if (response.stream) response.stream(writer);
    return sse_data(writer.out);
  }

  static Json chat(std::string model = "m") {
    return Json{{"model", std::move(model)}, {"messages", Json::array({{{"role", "user"}, {"content", "hello there"}}})}};
  }
};

}  // namespace tessel::server::openai::testing
