#pragma once
// The Messages route over the generation routes' small model folders and the fake generator
// factory: requests go through the router's whole stack, and streamed answers are read back
// as named events.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessel/server/completion/test_support/route_fixture.h"

namespace tessel::server::anthropic::testing {

using Json = nlohmann::json;
using completion::testing::CaptureWriter;
using completion::testing::ChatModels;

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

// A tool the model "m" may call, and one call of it in the model's markup.
inline const Json kWeather = {
    {"name", "get_weather"}, {"input_schema", {{"type", "object"}, {"properties", {{"days", {{"type", "integer"}}}}}}}};
inline constexpr const char* kXmlCall =
    "<tool_call>\n<function=get_weather>\n<parameter=days>\n3\n</parameter>\n</function>\n</tool_call>";

// Answer and reasoning pieces of a script.
inline testkit::FakeToken piece(std::string text) {
  return testkit::FakeToken{std::move(text), false, 0, std::nullopt};
}
inline testkit::FakeToken thought(std::string text) {
  return testkit::FakeToken{std::move(text), true, 0, std::nullopt};
}

// The tokens in order, ids counting from 1, ending with `finish`.
inline testkit::FakeScript script_of(std::vector<testkit::FakeToken> tokens, std::string finish = "stop") {
  testkit::FakeScript script;
  script.tokens = std::move(tokens);
  for (size_t i = 0; i < script.tokens.size(); ++i) script.tokens[i].id = static_cast<uint32_t>(i + 1);
  script.finish_reason = std::move(finish);
  return script;
}

// The generation routes' fixture, its requests posted to /v1/messages.
class MessagesFixture : public completion::testing::RouteFixture {
 protected:
  HttpResponse post(const Json& body, std::vector<common::http::Header> headers = {},
                    std::function<bool()> connected = {}) const {
    return post_to("/v1/messages", body.dump(), std::move(headers), std::move(connected));
  }

  // Runs a streamed answer's body to its end and returns its events.
  static std::vector<SseRecord> events_of(HttpResponse& response) {
    CaptureWriter writer;
    EXPECT_TRUE(response.stream) << response.status << " " << response.body;
    if (response.stream) response.stream(writer);
    return named_events(writer.out);
  }

  const engine::GenerationRequest& last_request(const std::string& id = "m") const {
    auto requests = factory.generator(id)->requests();
    EXPECT_FALSE(requests.empty());
    return *requests.back();
  }

  // Serves every model with a generator whose stream ends after `tokens` tokens without the
  // final item, as a generation thread that died would leave it.
  void serve_dying_generations(size_t tokens) {
    AppState fresh;
    fresh.registry = state.registry;
    fresh.factory = [tokens](const std::filesystem::path&,
                             const std::string&) -> Result<std::shared_ptr<engine::Generator>> {
      return std::shared_ptr<engine::Generator>(std::make_shared<DyingGenerator>(tokens));
    };
    state = fresh;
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

 private:
  class DyingGenerator final : public engine::Generator {
   public:
    explicit DyingGenerator(size_t tokens) : tokens_(tokens) {}
    engine::TokenStream generate(engine::GenerationRequest) const override {
      auto [tx, rx] = async::make_channel<engine::GenerationItem>(tokens_ + 1);
      for (size_t i = 0; i < tokens_; ++i) {
        engine::GenerationToken token;
        token.text = "x";
        token.token_id = static_cast<uint32_t>(i + 1);
        (void)tx.send(engine::GenerationItem(std::move(token)));
      }
      return std::move(rx);
    }
    std::optional<models::PromptCacheStats> cache_stats() const override { return std::nullopt; }
    uint64_t kv_cache_bytes() const override { return 0; }
    std::optional<models::arch::LoadPhases> load_phases() const override { return std::nullopt; }
    size_t effective_max_ctx() const override { return 4096; }

   private:
    size_t tokens_;
  };
};

}  // namespace tessel::server::anthropic::testing
