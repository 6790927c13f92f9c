#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "common/log.h"
#include "messages_fixture.h"
#include "tessel/server/admission/controller.h"

namespace tessel::server::anthropic::testing {
namespace {

class MessagesRefusals : public MessagesFixture {};

// Every refusal of the handler: its status, error type, message, the counter it bumps and its
// Retry-After header.
TEST_F(MessagesRefusals, EachRowAnswersItsErrorAndCountsIt) {
  struct Row {
    const char* name;
    std::function<void(Json&)> edit;
    int status;
    std::string type;     // "" for the bounds body, which has a "code" instead
    std::string message;  // a prefix of the message
    ApiError counter;
    std::function<void(AppState&, testkit::FakeGeneratorFactory&)> setup = {};
    std::string retry_after = "";
  };
  const Row rows[] = {
      {"max_tokens 0 wins over the temperature",
       [](Json& b) {
         b["max_tokens"] = 0;
         b["temperature"] = 5;
       },
       400, "invalid_request_error", "max_tokens must be > 0", ApiError::BadRequest},
      {"temperature above 1", [](Json& b) { b["temperature"] = 1.5; }, 400, "invalid_request_error",
       "temperature must be in [0.0, 1.0]", ApiError::BadRequest},
      {"top_p above 1", [](Json& b) { b["top_p"] = 1.01; }, 400, "invalid_request_error", "top_p must be in [0.0, 1.0]",
       ApiError::BadRequest},
      {"top_k 0", [](Json& b) { b["top_k"] = 0; }, 400, "invalid_request_error", "top_k must be >= 1",
       ApiError::BadRequest},
      {"no messages", [](Json& b) { b["messages"] = Json::array(); }, 400, "invalid_request_error",
       "messages must not be empty", ApiError::BadRequest},
      {"system inside messages", [](Json& b) { b["messages"].push_back({{"role", "system"}, {"content", "be brief"}}); },
       400, "invalid_request_error",
       "messages.1.role: Input should be 'user' or 'assistant' (send the system prompt in the top-level `system` field)",
       ApiError::BadRequest},
      {"unknown role", [](Json& b) { b["messages"][0]["role"] = "wizard"; }, 400, "invalid_request_error",
       "messages.0.role: Input should be 'user' or 'assistant'", ApiError::BadRequest},
      {"too many tools",
       [](Json& b) {
         b["tools"] = Json::array();
         for (int i = 0; i < 129; ++i) b["tools"].push_back({{"name", "t" + std::to_string(i)}});
       },
       413, "", "input too large: field `tools` has 129 items, max is 128", ApiError::BadRequest},
      {"too many blocks in a message",
       [](Json& b) {
         b["messages"][0]["content"] = std::vector<Json>(1025, Json{{"type", "text"}, {"text", "a"}});
       },
       413, "", "input too large: field `content_parts` has 1025 items, max is 1024", ApiError::BadRequest},
      {"tool_choice none",
       [](Json& b) {
         b["tool_choice"] = {{"type", "none"}};
       },
       400, "invalid_request_error", "unsupported tool_choice type: \"none\"; expected auto, any, or tool",
       ApiError::BadRequest},
      {"tool_choice tool without a name",
       [](Json& b) {
         b["tool_choice"] = {{"type", "tool"}};
       },
       400, "invalid_request_error", "tool_choice with type=tool requires a name field", ApiError::BadRequest},
      {"an image block",
       [](Json& b) {
         b["messages"][0]["content"] = {{{"type", "text"}, {"text", "what is this?"}},
                                        {{"type", "image"}, {"source", {{"type", "base64"}, {"data", "AAAA"}}}}};
       },
       400, "invalid_request_error",
       "messages[0].content[1]: content blocks of type \"image\" are not supported (the model reads text, tool_use and "
       "tool_result blocks); send the message without it",
       ApiError::BadRequest},
      {"a document inside a tool result",
       [](Json& b) {
         b["messages"][0]["content"] = {
             {{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", {{{"type", "document"}}}}}};
       },
       400, "invalid_request_error", "messages[0].content[0].content: content blocks of type \"document\"",
       ApiError::BadRequest},
      {"unknown model", [](Json& b) { b["model"] = "nope"; }, 404, "not_found_error",
       "model 'nope' not found in registry", ApiError::NotFound},
      {"model without tokenizer", [](Json& b) { b["model"] = "bare"; }, 503, "service_unavailable_error",
       "model 'bare' is not ready: failed to load tokenizer from ", ApiError::Upstream},
      {"render failure",
       [](Json& b) {
         b["messages"].push_back({{"role", "user"}, {"content", "crash"}});
       },
       503, "service_unavailable_error", "chat template render failed: ", ApiError::Upstream},
      {"max_tokens over the cap", [](Json&) {}, 400, "invalid_request_error", "max_tokens 64 exceeds server cap 63",
       ApiError::BadRequest, [](AppState& s, auto&) { s.max_tokens_cap = 63; }},
      {"load failure", [](Json&) {}, 503, "service_unavailable_error", "failed to load model 'm'", ApiError::Upstream,
       [](AppState&, testkit::FakeGeneratorFactory& f) { f.fail_loads("disk on fire"); }},
      {"prompt over the context", [](Json&) {}, 400, "context_length_exceeded", "prompt has ",
       ApiError::ContextOverflow, [](AppState&, testkit::FakeGeneratorFactory& f) { f.set_effective_max_ctx(3); }},
      {"adaptive admission", [](Json&) {}, 503, "admission_sla_exceeded",
       "request rejected: predicted TTFT exceeds SLA threshold; retry after backoff", ApiError::AdmissionSla503,
       [](AppState& s, auto&) {
         s.admission = std::make_shared<admission::AdmissionController>(admission::ControllerSettings{});
         for (int i = 0; i < 20; ++i) s.admission->record_step({100, 0, 9000, 900, 16, 0, 0});
       },
       "5"},
      {"queue full", [](Json&) {}, 429, "rate_limit_error", "server queue full", ApiError::RateLimit,
       [](AppState& s, auto&) {
         s.max_queue_depth = 1;
         s.in_flight = make_counter();
         s.in_flight->store(1);
       },
       "1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ChatModels fresh_models;
    testkit::FakeGeneratorFactory fresh_factory;
    AppState fresh;
    fresh.registry = std::make_shared<const ModelRegistry>(ModelRegistry::from_id_paths(fresh_models.pairs()));
    fresh.factory = fresh_factory.factory();
    if (row.setup) row.setup(fresh, fresh_factory);
    state = fresh;
    Json body = message();
    row.edit(body);
    auto res = post(body);
    EXPECT_EQ(res.status, row.status) << res.body;
    Json error = Json::parse(res.body)["error"];
    if (row.type.empty()) {
      EXPECT_EQ(error["code"], "input_too_large");
    } else {
      EXPECT_EQ(error.begin().key(), "message") << res.body;
      EXPECT_EQ(error["type"], row.type) << res.body;
      EXPECT_EQ(error.size(), 2u) << res.body;
    }
    EXPECT_EQ(error["message"].get<std::string>().rfind(row.message, 0), 0u) << res.body;
    EXPECT_EQ(header(res, "Retry-After"), row.retry_after);
    for (size_t i = 0; i < kApiErrorCount; ++i) {
      const auto category = static_cast<ApiError>(i);
      EXPECT_EQ(state.errors->get(category), category == row.counter ? 1u : 0u) << api_error_label(category);
    }
    if (fresh_factory.generator("m")) {
      EXPECT_EQ(fresh_factory.generator("m")->generate_calls(), 0u);
    }
  }
}

// A body that does not read as a request never reaches the handler: the extractor's plain-text
// rejection, uncounted.
TEST_F(MessagesRefusals, BodiesThatDoNotReadAreRejectedByTheExtractor) {
  const std::pair<std::string, int> rows[] = {
      {R"({"model":"m","messages":[]})", 422},
      {R"({"model":"m","max_tokens":5,"messages":[],"stream":null})", 422},
      {R"({"model":"m",)", 400},
  };
  for (const auto& [body, status] : rows) {
    HttpRequest request;
    request.method = "POST";
    request.target = request.path = "/v1/messages";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body;
    auto res = router().handle(std::move(request));
    EXPECT_EQ(res.status, status) << body;
    EXPECT_EQ(res.content_type.rfind("text/plain", 0), 0u) << body;
  }
  for (size_t i = 0; i < kApiErrorCount; ++i) EXPECT_EQ(state.errors->get(static_cast<ApiError>(i)), 0u);
}

// A prompt exactly at the model's context passes; one token more is refused with both numbers.
TEST_F(MessagesRefusals, ThePromptMayFillTheContextExactly) {
  ASSERT_EQ(post(message()).status, 200);
  const size_t prompt = last_request().prompt_ids.size();
  ASSERT_TRUE(state.unload_with_reason("m", UnloadReason::Explicit));
  factory.set_effective_max_ctx(prompt);
  EXPECT_EQ(post(message()).status, 200);
  ASSERT_TRUE(state.unload_with_reason("m", UnloadReason::Explicit));
  factory.set_effective_max_ctx(prompt - 1);
  auto refused = post(message());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Json::parse(refused.body)["error"]["message"],
            "prompt has " + std::to_string(prompt) + " tokens, max_ctx is " + std::to_string(prompt - 1));
}

class MessagesRequests : public MessagesFixture {};

// Sampling values come from the request, then the server's default (temperature), then the
// model's generation_config.json, then fixed defaults; the log names each source.
TEST_F(MessagesRequests, SamplingSources) {
  struct Row {
    const char* name;
    std::string model;
    std::function<void(Json&)> edit;
    std::optional<float> server_temperature;
    float temperature;
    const char* temperature_source;
    float top_p;
    const char* top_p_source;
    uint32_t top_k;
  };
  const Row rows[] = {
      {"nothing anywhere", "m", [](Json&) {}, std::nullopt, 1.0f, "hard_coded", 1.0f, "hard_coded", 0},
      {"the model's defaults", "gen", [](Json&) {}, std::nullopt, 0.6f, "model_defaults", 0.95f, "model_defaults", 20},
      {"the server's temperature over the model's", "gen", [](Json&) {}, 0.3f, 0.3f, "server_default", 0.95f,
       "model_defaults", 20},
      {"the request over all", "gen",
       [](Json& b) {
         b["temperature"] = 0;
         b["top_p"] = 0.0;
         b["top_k"] = 3;
       },
       0.3f, 0.0f, "request", 0.0f, "request", 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    struct RestoreLevel {
      common::LogLevel saved = common::min_log_level();
      ~RestoreLevel() { common::set_min_log_level(saved); }
    } restore;
    common::set_min_log_level(common::LogLevel::Debug);
    common::LogCapture capture;
    state.default_temperature = row.server_temperature;
    Json body = message(row.model);
    row.edit(body);
    ASSERT_EQ(post(body).status, 200);
    const auto& request = last_request(row.model);
    EXPECT_EQ(request.sampling.temperature, row.temperature);
    EXPECT_EQ(request.sampling.top_p, row.top_p);
    EXPECT_EQ(request.sampling.top_k, row.top_k);
    EXPECT_EQ(request.penalties.repetition_penalty, 1.0f);
    EXPECT_EQ(request.sampling.min_p, 0.0f);
    EXPECT_TRUE(request.penalties.logit_bias.empty());
    EXPECT_FALSE(request.sampling.seed);
    auto logged = capture.find("messages: resolved sampling params");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(*logged[0].field("temperature_source"), row.temperature_source);
    EXPECT_EQ(*logged[0].field("top_p_source"), row.top_p_source);
  }
}

// "auto" leaves the model free; "any" and "tool" hold it to one call of a declared tool, so
// such a request carries a constraint, renders its reasoning closed and is never replayed.
TEST_F(MessagesRequests, ToolChoiceTable) {
  const Json weather = {{"name", "get_weather"},
                        {"description", "Current weather"},
                        {"input_schema", {{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}}}};
  using Kind = engine::NormalizedToolChoice::Kind;
  struct Row {
    const char* name;
    Json tool_choice;  // null: absent
    std::optional<Kind> want_kind;
    bool want_constraint;
  };
  const Row rows[] = {
      {"absent", nullptr, std::nullopt, false},
      {"auto", {{"type", "auto"}}, Kind::Auto, false},
      {"any", {{"type", "any"}}, Kind::Required, true},
      {"tool", {{"type", "tool"}, {"name", "get_weather"}, {"disable_parallel_tool_use", true}}, Kind::Named, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    common::LogCapture capture;
    Json body = message();
    body["temperature"] = 0;
    body["tools"] = Json::array({weather});
    if (!row.tool_choice.is_null()) body["tool_choice"] = row.tool_choice;
    ASSERT_EQ(post(body).status, 200);
    const auto& request = last_request();
    ASSERT_TRUE(request.tools);
    EXPECT_EQ((*request.tools)[0].name, "get_weather");
    EXPECT_EQ((*request.tools)[0].description, "Current weather");
    EXPECT_EQ(request.tool_choice.has_value(), row.want_kind.has_value());
    if (row.want_kind) {
      EXPECT_EQ(request.tool_choice->kind, *row.want_kind);
    }
    if (row.want_kind == Kind::Named) {
      EXPECT_EQ(request.tool_choice->name, "get_weather");
    }
    EXPECT_EQ(request.constraint != nullptr, row.want_constraint);
    if (row.want_constraint) {
      EXPECT_EQ(request.constraint->debug().rfind("SchemaConstraint", 0), 0u) << request.constraint->debug();
      EXPECT_EQ(request.enable_thinking, false);
    }
    auto eligibility = capture.find("token-replay eligibility");
    ASSERT_EQ(eligibility.size(), 1u);
    EXPECT_EQ(*eligibility[0].field("replay_eligible"), row.want_constraint ? "false" : "true");
  }
}

// A forced call held to nothing would answer free text as if it were the call: a tool schema
// that cannot be enforced refuses the request, naming the tool.
TEST_F(MessagesRequests, AForcedCallWhoseSchemaCannotBeEnforcedIsRefused) {
  Json body = message();
  body["tools"] = Json::array({{{"name", "get_weather"},
                                {"input_schema", {{"type", "object"}, {"properties", {{"at", {{"$ref", "#/$defs/Place"}}}}}}}}});
  body["tool_choice"] = {{"type", "any"}};
  auto res = post(body);
  EXPECT_EQ(res.status, 400);
  const Json reply = Json::parse(res.body);
  ASSERT_TRUE(reply.contains("error")) << res.body;
  EXPECT_EQ(reply["error"]["type"], "invalid_request_error");
  EXPECT_EQ(reply["error"]["message"],
            "tools[0] (get_weather): its parameters schema cannot be enforced for a forced tool call: unresolvable "
            "`$ref`: `#/$defs/Place` (only local `#/$defs/...` and `#/definitions/...` are supported)");
  EXPECT_EQ(state.requests_started->load(), 0u);
}

// What the request passes on to the engine besides sampling: the stop strings, the system
// text, the stream flag, the session and its slot hint.
TEST_F(MessagesRequests, GenerationRequestFields) {
  Json body = message();
  body["system"] =
      Json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "image"}}, {{"type", "text"}, {"text", "b"}}});
  body["stop_sequences"] = {"END", "\n\n"};
  body["metadata"] = {{"user_id", "u"}};
  body["thinking"] = {{"type", "enabled"}, {"budget_tokens", 1024}};
  body["service_tier"] = "auto";
  struct RestoreLevel {
    common::LogLevel saved = common::min_log_level();
    ~RestoreLevel() { common::set_min_log_level(saved); }
  } restore;
  common::set_min_log_level(common::LogLevel::Debug);
  common::LogCapture capture;
  ASSERT_EQ(post(body, {{"x-session-id", "s-1"}}).status, 200);
  // Unknown members and the metadata are logged and otherwise left alone.
  std::set<std::string> ignored;
  for (const auto& event : capture.find("messages: ignoring unknown request field")) ignored.insert(*event.field("field"));
  EXPECT_EQ(ignored, (std::set<std::string>{"service_tier", "thinking"}));
  auto metadata = capture.find("messages: ignoring metadata");
  ASSERT_EQ(metadata.size(), 1u);
  EXPECT_EQ(*metadata[0].field("metadata"), R"({"user_id":"u"})");
  const auto& request = last_request();
  EXPECT_EQ(request.stop, (std::vector<std::string>{"END", "\n\n"}));
  EXPECT_EQ(request.system_prompt, "ab");
  EXPECT_EQ(request.session_id, "s-1");
  EXPECT_EQ(request.prompt_cache_slots, 5u);
  EXPECT_EQ(request.max_tokens, 64u);
  EXPECT_FALSE(request.stream);
  EXPECT_FALSE(request.tools);

  ASSERT_EQ(post(message(), {{"x-session-id", "bad\x01id"}}).status, 200);
  EXPECT_FALSE(last_request().session_id);
  EXPECT_FALSE(last_request().prompt_cache_slots);
  EXPECT_EQ(state.session_cache->cache.size(), 1u);
}

// The conversation reaches the template with the calls an assistant turn made and the results
// the user turn sent back, in order; a system text comes first.
TEST_F(MessagesRequests, ToolExchangesReachTheTemplate) {
  models.dir.write("tpl/config.json", R"({"architectures": ["Qwen3ForCausalLM"], "eos_token_id": 319})");
  models.dir.write("tpl/chat_template.jinja",
                   "{% for m in messages %}[{{ m.role }}|{{ m.content }}"
                   "{% if m.tool_calls %}{% for c in m.tool_calls %}|call {{ c.id }} {{ c.function.name }} "
                   "{{ c.function.arguments | tojson }}{% endfor %}{% endif %}"
                   "{% if m.tool_call_id %}|for {{ m.tool_call_id }} {{ m.name }}{% endif %}]{% endfor %}");
  testkit::write_tokenizer_files(models.dir / "tpl", 320);
  auto pairs = models.pairs();
  pairs.emplace_back("tpl", models.dir / "tpl");
  state.registry = std::make_shared<const ModelRegistry>(ModelRegistry::from_id_paths(pairs));

  Json body = message("tpl");
  body["system"] = "be brief";
  body["messages"] = Json::array(
      {{{"role", "user"}, {"content", "weather?"}},
       {{"role", "assistant"},
        {"content",
         {{{"type", "thinking"}, {"thinking", "hmm"}, {"signature", "x"}},
          {{"type", "text"}, {"text", "checking"}},
          {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "get_weather"}, {"input", {{"city", "Oslo"}}}}}}},
       {{"role", "user"},
        {"content",
         {{{"type", "tool_result"}, {"tool_use_id", "toolu_1"}, {"content", "sunny"}},
          {{"type", "tool_result"},
           {"tool_use_id", "toolu_9"},
           {"content", {{{"type", "text"}, {"text", "no"}}, {{"type", "text"}, {"text", "pe"}}}},
           {"is_error", true}},
          {{"type", "text"}, {"text", "thanks"}}}}}});
  ASSERT_EQ(post(body).status, 200);
  const std::string want =
      "[system|be brief][user|weather?][assistant|checking|call toolu_1 get_weather {\"city\": \"Oslo\"}]"
      "[tool|sunny|for toolu_1 get_weather][tool|nope|for toolu_9 ][user|thanks]";
  const ModelEntry* entry = state.registry->get("tpl");
  auto ids = encode(*entry->tokenizer, want);
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(last_request("tpl").prompt_ids, *ids);
}

}  // namespace
}  // namespace tessel::server::anthropic::testing
