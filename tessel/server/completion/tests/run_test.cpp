// The chat completions and the messages routes through the one order of a generation request:
// equivalent bodies come to the same sampler records (logged once each), and the context fits
// the answer the same way for both.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "tessel/server/completion/test_support/route_fixture.h"

namespace tessel::server::completion::testing {
namespace {

struct Route {
  const char* name;
  const char* path;
  const char* log_prefix;
};
constexpr Route kChat{"chat completions", "/v1/chat/completions", "chat_completions"};
constexpr Route kMessages{"messages", "/v1/messages", "messages"};
constexpr Route kRoutes[] = {kChat, kMessages};

class BothRoutes : public RouteFixture {
 protected:
  // The same conversation and output limit in either protocol's body, with `settings` (keys
  // both protocols read the same way) over them.
  static Json body(const std::string& model, const Json& settings) {
    Json out = {{"model", model},
                {"max_tokens", 64},
                {"messages", Json::array({{{"role", "user"}, {"content", "hello there"}}})}};
    for (const auto& [key, value] : settings.items()) out[key] = value;
    return out;
  }

  HttpResponse post(const Route& route, const std::string& model, const Json& settings = Json::object()) const {
    return post_to(route.path, body(model, settings).dump());
  }

  // The fields of the latest request to `model` these tests read, copied out.
  engine::GenerationRequest last_request(const std::string& model) const {
    auto requests = factory.generator(model)->requests();
    EXPECT_FALSE(requests.empty());
    engine::GenerationRequest out;
    if (requests.empty()) return out;
    const engine::GenerationRequest& last = *requests.back();
    out.prompt_ids = last.prompt_ids;
    out.max_tokens = last.max_tokens;
    out.sampling = last.sampling;
    out.penalties = last.penalties;
    return out;
  }
};

struct SamplingRecord {
  models::SamplingParams sampling;
  models::PenaltyParams penalties;
  std::vector<std::pair<std::string, std::string>> logged;  // the resolution's fields but the model id
};

void expect_same(const SamplingRecord& chat, const SamplingRecord& messages) {
  EXPECT_EQ(chat.sampling.temperature, messages.sampling.temperature);
  EXPECT_EQ(chat.sampling.top_p, messages.sampling.top_p);
  EXPECT_EQ(chat.sampling.top_k, messages.sampling.top_k);
  EXPECT_EQ(chat.sampling.min_p, messages.sampling.min_p);
  EXPECT_EQ(chat.sampling.seed, messages.sampling.seed);
  EXPECT_EQ(chat.sampling.top_logprobs, messages.sampling.top_logprobs);
  EXPECT_EQ(chat.penalties.repetition_penalty, messages.penalties.repetition_penalty);
  EXPECT_EQ(chat.penalties.presence_penalty, messages.penalties.presence_penalty);
  EXPECT_EQ(chat.penalties.frequency_penalty, messages.penalties.frequency_penalty);
  EXPECT_EQ(chat.penalties.logit_bias, messages.penalties.logit_bias);
  EXPECT_EQ(chat.logged, messages.logged);
}

// Each value comes from the body, then the server's default (temperature), then the model's
// generation_config.json, then the sampler's defaults, in one resolution both routes share:
// the records the engine gets are equal field by field, and so is the one log record of them.
TEST_F(BothRoutes, EquivalentBodiesResolveTheSameSamplingRecord) {
  struct Row {
    const char* name;
    const char* model;
    std::optional<float> server_temperature;
    Json settings;
    float want_temperature;
    float want_top_p;
    uint32_t want_top_k;
  };
  const Row rows[] = {
      {"nothing anywhere", "m", std::nullopt, Json::object(), 1.0f, 1.0f, 0},
      {"the model's defaults", "gen", std::nullopt, Json::object(), 0.6f, 0.95f, 20},
      {"the server's temperature over the model's", "gen", 0.3f, Json::object(), 0.3f, 0.95f, 20},
      {"the body over all", "gen", 0.3f, {{"temperature", 0.0}, {"top_p", 0.5}, {"top_k", 3}}, 0.0f, 0.5f, 3},
      {"the body's temperature alone", "m", std::nullopt, {{"temperature", 0.7}}, 0.7f, 1.0f, 0},
  };
  struct RestoreLevel {
    common::LogLevel saved = common::min_log_level();
    ~RestoreLevel() { common::set_min_log_level(saved); }
  } restore;
  common::set_min_log_level(common::LogLevel::Debug);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    state.default_temperature = row.server_temperature;
    std::vector<SamplingRecord> records;
    for (const Route& route : kRoutes) {
      SCOPED_TRACE(route.name);
      common::LogCapture capture;
      ASSERT_EQ(post(route, row.model, row.settings).status, 200);
      const engine::GenerationRequest request = last_request(row.model);
      EXPECT_EQ(request.sampling.temperature, row.want_temperature);
      EXPECT_EQ(request.sampling.top_p, row.want_top_p);
      EXPECT_EQ(request.sampling.top_k, row.want_top_k);
      auto logged = capture.find(std::string(route.log_prefix) + ": resolved sampling params");
      ASSERT_EQ(logged.size(), 1u) << "the resolved values are logged once";
      SamplingRecord record{request.sampling, request.penalties, {}};
      for (const auto& field : logged[0].fields) {
        if (field.name != "model_id") record.logged.emplace_back(field.name, field.value);
      }
      EXPECT_FALSE(record.logged.empty());
      records.push_back(std::move(record));
    }
    expect_same(records[0], records[1]);
  }
}

// The answer gets what the context leaves after the prompt, and a prompt that alone does not
// fit is refused, by the same reckoning on both routes.
TEST_F(BothRoutes, TheContextFitsTheAnswerTheSameWayForBoth) {
  std::vector<std::vector<uint32_t>> prompts;
  for (const Route& route : kRoutes) {
    ASSERT_EQ(post(route, "m").status, 200) << route.name;
    prompts.push_back(last_request("m").prompt_ids);
  }
  ASSERT_EQ(prompts[0], prompts[1]) << "the same conversation renders the same prompt";
  const size_t prompt = prompts[0].size();
  ASSERT_GT(prompt, 1u);

  struct Row {
    const char* name;
    size_t context;
    Json settings;
    int want_status;
    uint32_t want_max_tokens;  // when answered
  };
  const Row rows[] = {
      {"room for six", prompt + 5, Json::object(), 200, 6},
      {"the output limit below the room", prompt + 5, {{"max_tokens", 3}}, 200, 3},
      {"the prompt fills the context", prompt, Json::object(), 200, 1},
      {"one token over", prompt - 1, Json::object(), 400, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The model's context is taken at load.
    ASSERT_TRUE(state.unload_with_reason("m", UnloadReason::Explicit));
    factory.set_effective_max_ctx(row.context);
    std::vector<std::string> refusals;
    for (const Route& route : kRoutes) {
      SCOPED_TRACE(route.name);
      const uint64_t overflows = state.errors->get(ApiError::ContextOverflow);
      auto res = post(route, "m", row.settings);
      ASSERT_EQ(res.status, row.want_status) << res.body;
      if (row.want_status == 200) {
        EXPECT_EQ(last_request("m").max_tokens, row.want_max_tokens);
        continue;
      }
      const Json error = Json::parse(res.body)["error"];
      EXPECT_EQ(error["type"], "context_length_exceeded");
      EXPECT_EQ(state.errors->get(ApiError::ContextOverflow), overflows + 1);
      refusals.push_back(error["message"].get<std::string>());
    }
    if (row.want_status != 200) {
      ASSERT_EQ(refusals.size(), 2u);
      EXPECT_EQ(refusals[0], "prompt has " + std::to_string(prompt) + " tokens, max_ctx is " + std::to_string(prompt - 1));
      EXPECT_EQ(refusals[0], refusals[1]);
    }
  }
}

}  // namespace
}  // namespace tessel::server::completion::testing
