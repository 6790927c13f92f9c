/*
 * Drives the chat handler with scripted generators over small model folders: which requests it
 * refuses and how, what a request becomes before it reaches the generator, and how tokens become
 * the answer. The larger tests are tables: a row edits the valid body from chat(), post sends it,
 * and the answer, the counters or the recorded GenerationRequest is compared. Error counters and
 * loaded models live on between the rows of one test, so rows restore state, count differences or
 * set a fresh script. Scripts queued on a generator go to its generate calls in order, which the
 * replay and priority tests lean on.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "chat_fixture.h"
#include "common/log.h"
#include "tessel/server/admission/controller.h"
#include "tessel/server/constraint_json/schema/constraint.h"

namespace tessel::server::openai::testing {
namespace {

using testkit::FakeScript;
using testkit::FakeToken;

class ChatRefusals : public ChatFixture {};

// Every refusal of the handler: its status, error type, message and the counter it bumps.
TEST_F(ChatRefusals, EachRowAnswersItsErrorAndCountsIt) {
  // Two folders broken in one way each. badtpl has a readable config and a tokenizer, so that the
  // open for loop of its template is what fails; badcfg has a config.json that ends after the
  // colon. The files are on disk before the registry is made from the paths, and the registry is
  // const behind its pointer, so a new one replaces the old.
  models.dir.write("badtpl/config.json", R"({"architectures": ["Qwen3ForCausalLM"]})");
  models.dir.write("badtpl/chat_template.jinja", "{% for m in messages %}");
  testkit::write_tokenizer_files(models.dir / "badtpl", 320);
  models.dir.write("badcfg/config.json", R"({"architectures": )");
  auto pairs = models.pairs();
  pairs.emplace_back("badtpl", models.dir / "badtpl");
  pairs.emplace_back("badcfg", models.dir / "badcfg");
  state.registry = std::make_shared<const ModelRegistry>(ModelRegistry::from_id_paths(pairs));
  // A row is one edit of a valid request and the refusal it must get. An empty type leaves the
  // error type unchecked, which the two 413 rows use; an empty counter means that no error counter
  // may move.
  struct Row {
    const char* name;
    std::function<void(Json&)> edit;
    int status;
    std::string type;
    std::string message;  // a prefix of the message
    std::optional<ApiError> counter;
    // Runs on the live state before the counters are read, so errors counted by a setup do not
    // enter the row's difference.
    std::function<void(AppState&, testkit::FakeGeneratorFactory&)> setup = {};
  };
  // Loads m first, so that there is a generator to mark. The ASSERT ends the lambda and not the
  // test: it returns from the function it stands in, which is also why the setups return void.
  const auto text_only = [](AppState& s, testkit::FakeGeneratorFactory& f) {
    ASSERT_TRUE(s.ensure_loaded("m").ok());
    f.generator("m")->set_text_only(true);
  };
  // Order matters. Restoring the state does not unload a model, since copies of the state share
  // one list of loaded models; the row where the load fails has to run while m is not loaded, and
  // so stands before the rows whose setup loads it.
  const Row rows[] = {
      {"functions", [](Json& b) { b["functions"] = nullptr; }, 400, "invalid_request_error",
       "field `functions` is not supported; describe the functions in `tools` instead, or remove the field from "
       "your request", ApiError::BadRequest},
      {"temperature", [](Json& b) { b["temperature"] = 2.0001; }, 400, "invalid_request_error",
       "temperature must be in [0.0, 2.0]", ApiError::BadRequest},
      {"top_p", [](Json& b) { b["top_p"] = 1.5; }, 400, "invalid_request_error", "top_p must be in [0.0, 1.0]",
       ApiError::BadRequest},
      {"min_p", [](Json& b) { b["min_p"] = -0.1; }, 400, "invalid_request_error", "min_p must be in [0.0, 1.0]",
       ApiError::BadRequest},
      {"repetition_penalty", [](Json& b) { b["repetition_penalty"] = 0.0; }, 400, "invalid_request_error",
       "repetition_penalty must be > 0.0", ApiError::BadRequest},
      {"frequency_penalty", [](Json& b) { b["frequency_penalty"] = -2.5; }, 400, "invalid_request_error",
       "frequency_penalty must be in [-2.0, 2.0]", ApiError::BadRequest},
      {"presence_penalty", [](Json& b) { b["presence_penalty"] = 2.5; }, 400, "invalid_request_error",
       "presence_penalty must be in [-2.0, 2.0]", ApiError::BadRequest},
      {"kv_quant", [](Json& b) { b["kv_quant"] = "q3_bogus"; }, 400, "invalid_request_error", "kv_quant: ",
       ApiError::BadRequest},
      {"max_ctx", [](Json& b) { b["max_ctx"] = 0; }, 400, "invalid_request_error", "max_ctx must be > 0",
       ApiError::BadRequest},
      {"image_max_tokens", [](Json& b) { b["image_max_tokens"] = 0; }, 400, "invalid_request_error",
       "image_max_tokens must be > 0", ApiError::BadRequest},
      {"top_logprobs without logprobs", [](Json& b) { b["top_logprobs"] = 3; }, 400, "invalid_request_error",
       "top_logprobs requires logprobs to be set to true", ApiError::BadRequest},
      {"top_logprobs 21",
       [](Json& b) {
         // With logprobs on, the request passes the rule that top_logprobs needs it, and 21, one
         // past the end of the range, is what is refused.
         b["logprobs"] = true;
         b["top_logprobs"] = 21;
       },
       400, "invalid_request_error", "top_logprobs must be in [0, 20]", ApiError::BadRequest},
      {"service_tier", [](Json& b) { b["service_tier"] = "urgent"; }, 400, "invalid_request_error",
       "service_tier must be one of \"auto\", \"default\", \"flex\", \"scale\" or \"priority\"",
       ApiError::BadRequest},
      {"echo", [](Json& b) { b["echo"] = true; }, 400, "invalid_request_error",
       "echo=true is not yet wired into the chat endpoint", ApiError::BadRequest},
      {"logit_bias", [](Json& b) { b["logit_bias"] = {{"x1", 1.0}}; }, 400, "invalid_request_error",
       "logit_bias key \"x1\" is not a valid token id (u32)", ApiError::BadRequest},
      {"logit_bias beyond 100", [](Json& b) { b["logit_bias"] = {{"5", 1e23}}; }, 400, "invalid_request_error",
       "logit_bias[5] = 1e23 is outside [-100, 100]", ApiError::BadRequest},
      {"tool name with a NUL",
       [](Json& b) {
         // The length is given because a string built from the literal alone would end at the NUL
         // and hold just get, with no control character in it.
         b["tools"] = Json::array({{{"type", "function"}, {"function", {{"name", std::string("get\0time", 8)}}}}});
       },
       400, "invalid_request_error",
       "tools[0].function.name holds the control character U+0000; a tool name is printable text",
       ApiError::BadRequest},
      {"max_tokens 0", [](Json& b) { b["max_tokens"] = 0; }, 400, "invalid_request_error", "max_tokens must be > 0",
       ApiError::BadRequest},
      {"no messages", [](Json& b) { b["messages"] = Json::array(); }, 400, "invalid_request_error",
       "messages must not be empty", ApiError::BadRequest},
      // A message the template would drop, a forced call it could not make, choices it would not give.
      {"unknown role", [](Json& b) { b["messages"].push_back({{"role", "wizard"}, {"content", "x"}}); }, 400,
       "invalid_request_error",
       "messages[1].role 'wizard' is not one of 'system', 'developer', 'user', 'assistant', 'tool', 'function'",
       ApiError::BadRequest},
      {"tool_choice outside tools",
       [](Json& b) {
         b["tools"] = Json::array({{{"type", "function"}, {"function", {{"name", "get_time"}}}}});
         b["tool_choice"] = {{"type", "function"}, {"function", {{"name", "get_weather"}}}};
       },
       400, "invalid_request_error", "tool_choice names the function 'get_weather', which is not in tools",
       ApiError::BadRequest},
      {"n 2", [](Json& b) { b["n"] = 2; }, 400, "invalid_request_error",
       "n must be 1: this server answers with one choice per request", ApiError::BadRequest},
      {"too many tools",
       [](Json& b) {
         b["tools"] = Json::array();
         // 129 tools, t0 to t128, is one more than the limit. The names differ, so no clash of
         // names can be the reason.
         for (int i = 0; i < 129; ++i)
           b["tools"].push_back({{"type", "function"}, {"function", {{"name", "t" + std::to_string(i)}}}});
       },
       413, "", "input too large: field `tools` has 129 items, max is 128", ApiError::BadRequest},
      {"unknown model", [](Json& b) { b["model"] = "nope"; }, 404, "not_found_error",
       "model 'nope' not found in registry", ApiError::NotFound},
      // The refusal names the file and why it cannot be used.
      {"model without tokenizer", [](Json& b) { b["model"] = "bare"; }, 503, "service_unavailable",
       "model 'bare' is not ready: failed to load tokenizer from " + (models.dir / "bare/tokenizer.json").string(),
       ApiError::Upstream},
      {"template that does not compile", [](Json& b) { b["model"] = "badtpl"; }, 503, "service_unavailable",
       "model 'badtpl' is not ready: " + (models.dir / "badtpl/chat_template.jinja").string() +
           ": failed to compile chat template",
       ApiError::Upstream},
      // A folder left out for its config.json is named with the cause, not answered as unknown.
      {"folder with a malformed config.json", [](Json& b) { b["model"] = "badcfg"; }, 503, "service_unavailable",
       "model 'badcfg' is not ready: loader: malformed config.json at " +
           (models.dir / "badcfg/config.json").string() + ": ",
       ApiError::Upstream},
      {"model name echoed in part", [](Json& b) { b["model"] = std::string(1 << 20, 'x'); }, 404, "not_found_error",
       "model '" + std::string(64, 'x') + "\xE2\x80\xA6' not found in registry", ApiError::NotFound},
      {"max_tokens and max_completion_tokens differ",
       [](Json& b) {
         b["max_tokens"] = 3;
         b["max_completion_tokens"] = 4;
       },
       400, "invalid_request_error", "max_tokens (3) and max_completion_tokens (4) differ; send one of them",
       ApiError::BadRequest},
      {"max_completion_tokens 0", [](Json& b) { b["max_completion_tokens"] = 0; }, 400, "invalid_request_error",
       "max_completion_tokens must be > 0", ApiError::BadRequest},
      {"logit_bias outside the vocabulary", [](Json& b) { b["logit_bias"] = {{"999999", 5.0}}; }, 400,
       "invalid_request_error", "logit_bias token id 999999 is not in the model's vocabulary",
       ApiError::BadRequest},
      {"render failure", [](Json& b) { b["messages"].push_back({{"role", "user"}, {"content", "crash"}}); }, 503,
       "service_unavailable", "chat template render failed: ", ApiError::Upstream},
      {"max_tokens over the cap", [](Json&) {}, 400, "invalid_request_error", "max_tokens 512 exceeds server cap 100",
       ApiError::BadRequest, [](AppState& s, auto&) { s.max_tokens_cap = 100; }},
      {"unsupported strict keyword",
       [](Json& b) {
         // format is a keyword that strict mode cannot hold the answer to, and strict asks for a
         // guarantee, so the request is refused instead of the keyword being ignored. The row
         // expects no counter to move.
         b["response_format"] = {
             {"type", "json_schema"},
             {"json_schema", {{"name", "s"}, {"strict", true}, {"schema", {{"type", "string"}, {"format", "email"}}}}}};
       },
       400, "unsupported_schema_keyword",
       "response_format.json_schema.schema uses a keyword tessel cannot enforce in strict mode: ", std::nullopt},
      {"invalid schema",
       [](Json& b) {
         // The reference points at a definition the schema does not have. strict is not set, so
         // the refusal does not hang on it.
         b["response_format"] = {{"type", "json_schema"}, {"json_schema", {{"name", "s"}, {"schema", {{"$ref", "#/$defs/missing"}}}}}};
       },
       400, "invalid_request_error", "response_format.json_schema.schema is not a valid JSON Schema: ", std::nullopt},
      {"schema over its limits",
       [](Json& b) {
         // 300 alternatives, each an object with a key of its own (k0 to k299). Each is valid by
         // itself; it is the size of the whole that goes past the limit.
         Json wide = Json::array();
         for (int i = 0; i < 300; ++i) wide.push_back({{"type", "object"}, {"properties", {{"k" + std::to_string(i), Json::object()}}}});
         b["response_format"] = {{"type", "json_schema"}, {"json_schema", {{"name", "s"}, {"schema", {{"anyOf", wide}}}}}};
       },
       400, "invalid_request_error", "response_format.json_schema.schema cannot be enforced: schema is too large to enforce: ",
       std::nullopt},
      // A forced call held to nothing would answer free text as if it were the call.
      {"forced tool whose reference does not resolve",
       [](Json& b) {
         // The first tool is fine and the second refers to definitions it does not carry. With
         // required the model may pick either one, so one schema that cannot be enforced refuses
         // the request, and the message names the tool by index and name.
         b["tools"] = Json::array(
             {{{"type", "function"}, {"function", {{"name", "get_time"}}}},
              {{"type", "function"},
               {"function",
                {{"name", "get_weather"},
                 {"parameters", {{"type", "object"}, {"properties", {{"at", {{"$ref", "#/$defs/Place"}}}}}}}}}}});
         b["tool_choice"] = "required";
       },
       400, "invalid_request_error",
       "tools[1] (get_weather): its parameters schema cannot be enforced for a forced tool call: unresolvable `$ref`: "
       "`#/$defs/Place`",
       std::nullopt},
      {"load failure", [](Json&) {}, 503, "service_unavailable", "failed to load model 'm'", ApiError::Upstream,
       [](AppState&, testkit::FakeGeneratorFactory& f) { f.fail_loads("disk on fire"); }},
      {"prompt over max_ctx", [](Json& b) { b["max_ctx"] = 4; }, 400, "context_length_exceeded", "prompt has ",
       ApiError::ContextOverflow},
      {"adaptive admission", [](Json&) {}, 503, "admission_sla_exceeded",
       "request rejected: predicted TTFT exceeds SLA threshold; retry after backoff", ApiError::AdmissionSla503,
       [](AppState& s, auto&) {
         // A controller of this row's own, fed twenty steps, so that it has a history to predict
         // from. It goes away when the saved state is put back.
         s.admission = std::make_shared<admission::AdmissionController>(admission::ControllerSettings{});
         for (int i = 0; i < 20; ++i) s.admission->record_step({100, 0, 9000, 900, 16, 0, 0});
       }},
      {"queue full", [](Json&) {}, 429, "rate_limit_error", "server queue full", ApiError::RateLimit,
       [](AppState& s, auto&) {
         s.max_queue_depth = 1;
         // A new counter, not a store into the old one: the saved state points at the old counter,
         // and a 1 written there would outlive the row. With depth 1 and one request counted in
         // flight, the next finds the queue full.
         s.in_flight = make_counter();
         s.in_flight->store(1);
       }},
      {"image named by a file path",
       [](Json& b) {
         b["messages"][0]["content"] = Json::array({{{"type", "image_url"}, {"image_url", {{"url", "/etc/hostname"}}}}});
       },
       400, "invalid_request_error", "image 0: image references must be data URIs or base64 text; file paths are not read",
       ApiError::BadRequest},
      {"image named by a web address",
       [](Json& b) {
         // The first picture is inline data and passes this check, so the message must name image
         // 1: parts are counted from 0 in request order.
         b["messages"][0]["content"] = Json::array(
             {{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,iVBORw0KGgo="}}}},
              {{"type", "image_url"}, {"image_url", {{"url", "https://example.com/cat.png"}}}}});
       },
       400, "invalid_request_error", "image 1: image references must be data URIs or base64 text; web addresses",
       ApiError::BadRequest},
      {"20,000 pictures over 20 turns",
       [](Json& b) {
         // 1000 pictures in each of 20 user turns. The message has to say 20000, the sum over the
         // messages, not the 1000 of one turn.
         Json parts = Json::array();
         for (int i = 0; i < 1000; ++i) parts.push_back({{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AA"}}}});
         b["messages"] = Json::array();
         for (int turn = 0; turn < 20; ++turn) b["messages"].push_back({{"role", "user"}, {"content", parts}});
       },
       413, "", "input too large: field `images` has 20000 items, max is 64", ApiError::BadRequest},
      // The pictures' soft tokens count against the context like the text's.
      {"pictures' soft tokens past max_ctx",
       [](Json& b) {
         // The setup makes a picture worth 300 soft tokens, which is past 256 whatever the text
         // adds.
         b["max_ctx"] = 256;
         b["messages"][0]["content"] = Json::array({{{"type", "text"}, {"text", "look"}},
                                                    {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AA"}}}}});
       },
       400, "context_length_exceeded", "prompt has ", ApiError::ContextOverflow,
       [](AppState& s, testkit::FakeGeneratorFactory& f) {
         ASSERT_TRUE(s.ensure_loaded("m").ok());
         f.generator("m")->set_image_tokens(300);
       }},
      {"a picture the model cannot read",
       [](Json& b) {
         b["messages"][0]["content"] = Json::array({{{"type", "image_url"}, {"image_url", {{"url", "data:image/gif;base64,AA"}}}}});
       },
       400, "invalid_request_error", "image 0: unsupported image format GIF", ApiError::BadRequest,
       [](AppState& s, testkit::FakeGeneratorFactory& f) {
         ASSERT_TRUE(s.ensure_loaded("m").ok());
         f.generator("m")->set_image_tokens(0, "image 0: unsupported image format GIF");
       }},
      // Last: these leave the model loaded.
      {"image part to a text-only model",
       [](Json& b) {
         b["messages"][0]["content"] = Json::array({{{"type", "image_url"}, {"image_url", {{"url", "data:x"}}}}});
       },
       400, "invalid_request_error", "model 'm' does not take \"image_url\" content parts", ApiError::BadRequest,
       text_only},
      {"audio part to a text-only model",
       [](Json& b) {
         b["messages"][0]["content"] = Json::array({{{"type", "input_audio"}, {"input_audio", {{"data", "UklGRg=="}}}}});
       },
       400, "invalid_request_error", "model 'm' does not take \"input_audio\" content parts", ApiError::BadRequest,
       text_only},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A copy of the state copies its pointers, not what they point to. Members a setup replaces
    // come back with it at the end of the row; counters behind the pointers keep their values,
    // which is why the checks use differences.
    AppState saved = state;
    if (row.setup) row.setup(state, factory);
    Json body = chat();
    row.edit(body);
    const uint64_t before = row.counter ? state.errors->get(*row.counter) : 0;
    // The sum over all error kinds catches a refusal counted under a second kind as well, which
    // the row's own counter would miss.
    uint64_t all_before = 0;
    for (size_t i = 0; i < kApiErrorCount; ++i) all_before += state.errors->get(static_cast<ApiError>(i));
    auto res = post(body);
    EXPECT_EQ(res.status, row.status);
    Json error = Json::parse(res.body)["error"];
    if (!row.type.empty()) {
      EXPECT_EQ(error["type"], row.type);
    }
    // rfind from position 0 can match at the very start alone, so a result of 0 means that the
    // message begins with the row's text; anything else gives npos.
    EXPECT_EQ(error["message"].get<std::string>().rfind(row.message, 0), 0u) << error["message"];
    uint64_t all_after = 0;
    for (size_t i = 0; i < kApiErrorCount; ++i) all_after += state.errors->get(static_cast<ApiError>(i));
    if (row.counter) {
      EXPECT_EQ(state.errors->get(*row.counter), before + 1);
      EXPECT_EQ(all_after, all_before + 1);
    } else {
      EXPECT_EQ(all_after, all_before);
    }
    // Two refusals say when to come back: 5 for the admission controller, 1 for the full queue.
    // Other 503 answers, such as a model that is not ready, have no such header.
    if (row.status == 503 && row.type == "admission_sla_exceeded") {
      EXPECT_EQ(header(res, "Retry-After"), "5");
    } else if (row.status == 429) {
      EXPECT_EQ(header(res, "Retry-After"), "1");  // clients back off instead of hammering
    } else {
      EXPECT_EQ(header(res, "Retry-After"), "");
    }
    EXPECT_EQ(state.requests_started->load(), 0u);
    state = saved;
    // fail_loads is a switch on the factory, outside the saved state, and has to be turned back by
    // hand or later loads would fail too.
    factory.succeed_loads();
  }
}

TEST_F(ChatRefusals, UnknownKeysOtherThanFunctionsAreOnlyLogged) {
  factory.set_script(FakeScript::of_pieces({"ok"}));
  Json body = chat();
  body["user"] = "someone";
  EXPECT_EQ(post(body).status, 200);
}

// Two pieces by default, so that a plain answer has completion_tokens 2. Tests that need other
// tokens replace the script.
class ChatRequests : public ChatFixture {
 protected:
  ChatRequests() { factory.set_script(FakeScript::of_pieces({"Hello", " world"})); }

  // Needs a post that reached the generator: back() on an empty list is undefined. The local list
  // is gone on return, so the reference relies on the generator keeping the request; take it again
  // after the next post to see the newer one.
  const engine::GenerationRequest& last_request(const std::string& id = "m") {
    auto requests = factory.generator(id)->requests();
    return *requests.back();
  }
};

TEST_F(ChatRequests, SamplingResolvesRequestThenServerThenModelThenDefaults) {
  struct Row {
    const char* name;
    std::string model;
    std::optional<float> request_temperature;
    std::optional<float> server_temperature;
    float want_temperature;
    float want_top_p;
    uint32_t want_top_k;
  };
  // The settings are resolved one by one. In the second row the request is silent, the server's
  // 0.9 beats the 0.6 of gen's own defaults, and top_p 0.95 and top_k 20 still come from the
  // model. m brings no defaults and ends at 1.0, 1.0 and 0.
  const Row rows[] = {
      {"request wins", "gen", 0.2f, 0.9f, 0.2f, 0.95f, 20},
      {"server default before the model's", "gen", std::nullopt, 0.9f, 0.9f, 0.95f, 20},
      {"the model's defaults", "gen", std::nullopt, std::nullopt, 0.6f, 0.95f, 20},
      {"hard-coded without any", "m", std::nullopt, std::nullopt, 1.0f, 1.0f, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    state.default_temperature = row.server_temperature;
    Json body = chat(row.model);
    if (row.request_temperature) body["temperature"] = *row.request_temperature;
    ASSERT_EQ(post(body).status, 200);
    const auto& request = last_request(row.model);
    EXPECT_FLOAT_EQ(request.sampling.temperature, row.want_temperature);
    EXPECT_FLOAT_EQ(request.sampling.top_p, row.want_top_p);
    EXPECT_EQ(request.sampling.top_k, row.want_top_k);
    EXPECT_EQ(request.max_tokens, 512u);
  }
}

TEST_F(ChatRequests, RequestFieldsReachTheGeneration) {
  Json body = chat();
  // Two pictures are sent and one must arrive: the assistant's data:x is there to be left out.
  body["messages"] = Json::array({{{"role", "system"}, {"content", "be brief"}},
                                  {{"role", "user"},
                                   {"content", Json::array({{{"type", "text"}, {"text", "look"}},
                                                            {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AA"}}}}})}},
                                  {{"role", "assistant"},
                                   {"content", Json::array({{{"type", "image_url"}, {"image_url", {{"url", "data:x"}}}}})}}});
  body["stop"] = "END";
  body["logprobs"] = true;
  body["seed"] = 7;
  body["max_tokens"] = 9;
  body["kv_quant"] = "auto";
  ASSERT_EQ(post(body).status, 200);
  const auto& request = last_request();
  EXPECT_EQ(request.system_prompt, "be brief");
  EXPECT_EQ(request.images, std::vector<std::string>{"data:image/png;base64,AA"});  // user messages only
  EXPECT_EQ(request.stop, std::vector<std::string>{"END"});
  EXPECT_EQ(request.sampling.top_logprobs, 1u);
  EXPECT_EQ(request.sampling.seed, 7u);
  EXPECT_EQ(request.max_tokens, 9u);
  EXPECT_FALSE(request.kv_quant);
  EXPECT_FALSE(request.session_id);
  // Compares the pointers: the generator must write to the server's own ring, not to a copy.
  EXPECT_EQ(request.telemetry.itl_ring, state.itl_ring);
}

TEST_F(ChatRequests, PicturesSoftTokensAreCountedInUsageAndAdmission) {
  ASSERT_TRUE(state.ensure_loaded("m").ok());
  // 40 soft tokens for one picture, and the body has two, which gives the 80 expected below. They
  // are not among prompt_ids, so the usage has to add them: prompt_ids.size() + 80.
  factory.generator("m")->set_image_tokens(40);
  Json body = chat();
  const Json picture = {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AA"}}}};
  body["messages"][0]["content"] = Json::array({{{"type", "text"}, {"text", "look"}}, picture, picture});
  auto res = post(body);
  ASSERT_EQ(res.status, 200) << res.body;
  const auto& request = last_request();
  EXPECT_EQ(request.image_prompt_tokens, 80u);
  const Json usage = Json::parse(res.body)["usage"];
  EXPECT_EQ(usage["prompt_tokens"].get<uint64_t>(), request.prompt_ids.size() + 80);
  EXPECT_EQ(usage["total_tokens"].get<uint64_t>(), request.prompt_ids.size() + 80 + usage["completion_tokens"].get<uint64_t>());
}

TEST_F(ChatRequests, SessionHeaderTouchesTheSessionCache) {
  common::LogCapture capture;
  // The lookup is logged at Debug, so the level is lowered for this test and set to Info at its
  // end.
  common::set_min_log_level(common::LogLevel::Debug);
  struct Row {
    std::string value;
    std::optional<std::string> want_session;
    std::optional<uint64_t> want_hint;
    const char* want_hit;
  };
  // The rows build on one another. conv-1 misses at first and hits the second time, with the same
  // hint of 5; the empty name is a second session and raises it to 6. A value with a control
  // character or with bytes outside ASCII names no session: the request is answered all the same,
  // without a lookup.
  const Row rows[] = {
      {"conv-1", "conv-1", 5, "false"},
      {"conv-1", "conv-1", 5, "true"},
      {"", "", 6, "false"},  // an empty value names a session too
      {"bad\x7f", std::nullopt, std::nullopt, nullptr},
      {"caf\xc3\xa9", std::nullopt, std::nullopt, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    size_t lookups = capture.find("chat_completions: session cache lookup").size();
    ASSERT_EQ(post(chat(), {{"x-session-id", row.value}}).status, 200);
    const auto& request = last_request();
    EXPECT_EQ(request.session_id, row.want_session);
    EXPECT_EQ(request.prompt_cache_slots, row.want_hint);
    auto events = capture.find("chat_completions: session cache lookup");
    if (row.want_hit) {
      ASSERT_EQ(events.size(), lookups + 1);
      EXPECT_EQ(*events.back().field("is_hit"), row.want_hit);
    } else {
      EXPECT_EQ(events.size(), lookups);
    }
  }
  common::set_min_log_level(common::LogLevel::Info);
}

TEST_F(ChatRequests, ToolChoiceWinsOverResponseFormatAndDecidesReplay) {
  const Json weather = {{"type", "function"},
                        {"function",
                         {{"name", "get_weather"},
                          {"parameters", {{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}}}}}};
  // A constrained answer must get room: a forced call closes the reasoning at once (the prompt
  // is rendered with it closed), a JSON answer follows at most half the output limit of it.
  struct Row {
    const char* name;
    std::function<void(Json&)> edit;
    const char* want_constraint;  // the start of its debug text; nullptr: none
    bool want_replay;
    std::optional<bool> want_thinking = std::nullopt;
    std::optional<uint32_t> want_budget = std::nullopt;
  };
  // Where the request sets no limit, 512 tokens apply, so a JSON answer leaves 256 to the
  // reasoning; with max_tokens 64 it is 32, and a budget of 5 sent by the client stands because it
  // is smaller. Reasoning that is closed from the start needs no budget, so those rows expect
  // none.
  const Row rows[] = {
      {"greedy and free: replayed", [](Json& b) { b["temperature"] = 0; }, nullptr, true},
      {"default temperature 1.0: not replayed", [](Json&) {}, nullptr, false},
      {"json_object", [](Json& b) { b["response_format"] = {{"type", "json_object"}}; }, "JsonObjectConstraint",
       false, std::nullopt, 256},
      {"json_schema",
       [](Json& b) {
         // Temperature 0 would allow a replay; the constraint is what rules it out.
         b["temperature"] = 0;
         b["max_tokens"] = 64;
         b["response_format"] = {{"type", "json_schema"},
                                 {"json_schema", {{"name", "s"}, {"schema", {{"type", "object"}}}}}};
       },
       "SchemaConstraint", false, std::nullopt, 32},
      {"json_schema with a smaller budget of its own",
       [](Json& b) {
         b["thinking_budget"] = 5;
         b["response_format"] = {{"type", "json_schema"},
                                 {"json_schema", {{"name", "s"}, {"schema", {{"type", "object"}}}}}};
       },
       "SchemaConstraint", false, std::nullopt, 5},
      {"json_schema without thinking",
       [](Json& b) {
         b["enable_thinking"] = false;
         b["response_format"] = {{"type", "json_schema"},
                                 {"json_schema", {{"name", "s"}, {"schema", {{"type", "object"}}}}}};
       },
       "SchemaConstraint", false, false, std::nullopt},
      {"named tool over json_object",
       [&](Json& b) {
         // Both fields ask for a constraint and one can hold. SchemaConstraint instead of
         // JsonObjectConstraint shows that the call has won.
         b["tools"] = Json::array({weather});
         b["tool_choice"] = {{"type", "function"}, {"function", {{"name", "get_weather"}}}};
         b["response_format"] = {{"type", "json_object"}};
       },
       "SchemaConstraint", false, false, std::nullopt},
      {"required tool with thinking asked for",
       [&](Json& b) {
         b["enable_thinking"] = true;
         b["tools"] = Json::array({weather});
         b["tool_choice"] = "required";
       },
       "SchemaConstraint", false, false, std::nullopt},
      {"required without tools: nothing to force", [](Json& b) { b["tool_choice"] = "required"; }, nullptr, false},
      {"empty tools are no tools",
       [](Json& b) {
         // An empty list counts as no tools: there is nothing to force, so the request runs free
         // and is not refused.
         b["tools"] = Json::array();
         b["tool_choice"] = "required";
       },
       nullptr, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    common::LogCapture capture;
    Json body = chat();
    row.edit(body);
    ASSERT_EQ(post(body).status, 200);
    const auto& request = last_request();
    if (row.want_constraint) {
      ASSERT_TRUE(request.constraint);
      EXPECT_EQ(request.constraint->debug().rfind(row.want_constraint, 0), 0u) << request.constraint->debug();
      EXPECT_TRUE(request.thinking_flag);
    } else {
      EXPECT_FALSE(request.constraint);
    }
    EXPECT_EQ(request.enable_thinking, row.want_thinking);
    EXPECT_EQ(request.thinking_budget, row.want_budget);
    // A budget needs a token to end the reasoning with, and without a budget there is nothing to
    // force, so the two come together or not at all.
    EXPECT_EQ(request.think_end_id.has_value(), row.want_budget.has_value());
    auto eligibility = capture.find("token-replay eligibility");
    ASSERT_EQ(eligibility.size(), 1u);
    EXPECT_EQ(*eligibility[0].field("replay_eligible"), row.want_replay ? "true" : "false");
  }
}

// A forced call cannot spend its budget on one free string: an undeclared key's name and the
// string of a value the tool does not describe end within their bounds; a declared string is the
// tool's own to size.
TEST_F(ChatRequests, AForcedCallBoundsTheStringsItsSchemaLeavesFree) {
  // text is declared as a string, and additionalProperties lets the model add keys of its own; the
  // bounds are for those keys and their values.
  const Json note = {{"type", "function"},
                     {"function",
                      {{"name", "note"},
                       {"parameters",
                        {{"type", "object"},
                         {"properties", {{"text", {{"type", "string"}}}}},
                         {"additionalProperties", true}}}}}};
  Json body = chat();
  body["tools"] = Json::array({note});
  body["tool_choice"] = "required";
  ASSERT_EQ(post(body).status, 200);
  // The cast gives null for a constraint of another kind, which the ASSERT turns into a failure
  // instead of a crash below. The pointer belongs to the request, so no ownership is taken.
  const auto* constraint =
      dynamic_cast<const constraint_json::schema::SchemaConstraint*>(last_request().constraint.get());
  ASSERT_NE(constraint, nullptr);
  // Feeds the text byte by byte to a fresh grammar and stops at the first byte refused. True means
  // that the text may stand as the start of an answer, not that it is complete. The cast matters
  // where char is signed.
  const auto accepts = [&](const std::string& text) {
    auto grammar = constraint->grammar();
    for (char c : text)
      if (!grammar.step(static_cast<uint8_t>(c))) return false;
    return true;
  };
  const std::string call = R"({"name":"note","arguments":{)";
  // Exactly at the bounds: a key of 64 characters and a value of 1024 pass. The next lines go one
  // past each, 65 and 1025, the last of them inside an array, where the bound holds too. The
  // declared text then takes 5000.
  EXPECT_TRUE(accepts(call + "\"" + std::string(64, 'k') + "\":\"" + std::string(1024, 'v') + "\"}}"));
  EXPECT_FALSE(accepts(call + "\"" + std::string(65, 'k')));
  EXPECT_FALSE(accepts(call + R"("k":")" + std::string(1025, 'v')));
  EXPECT_FALSE(accepts(call + R"("k":[")" + std::string(1025, 'v')));
  EXPECT_TRUE(accepts(call + R"("text":")" + std::string(5000, 'v') + "\"}}"));
}

// Tools whose parameters refer to definitions of their own, as Pydantic writes nested models:
// the call is held to them, each tool's to its own where two tools name theirs alike.
TEST_F(ChatRequests, AForcedCallHoldsToTheDefinitionsOfItsTool) {
  const auto function = [](const char* name, const char* parameters) {
    return Json{{"type", "function"}, {"function", {{"name", name}, {"parameters", Json::parse(parameters)}}}};
  };
  Json body = chat();
  // Both tools call a definition Place, one under $defs with a city, the other under definitions
  // with a lat. The forced call covers both tools in one constraint, so a merge by name alone
  // would hold one tool to the other's Place.
  body["tools"] = Json::array(
      {function("get_weather", R"({"$defs":{
          "Place":{"properties":{"city":{"enum":["Oslo","Paris"],"title":"City","type":"string"}},"required":["city"],
                   "title":"Place","type":"object"},
          "Unit":{"enum":["celsius","fahrenheit"],"title":"Unit","type":"string"}},
        "properties":{"place":{"$ref":"#/$defs/Place"},
                      "unit":{"anyOf":[{"$ref":"#/$defs/Unit"},{"type":"null"}],"default":null}},
        "required":["place"],"title":"WeatherQuery","type":"object"})"),
       function("route", R"({"definitions":{"Place":{"properties":{"lat":{"type":"number"}},"required":["lat"],"type":"object"}},
        "properties":{"from":{"$ref":"#/definitions/Place"}},"required":["from"],"type":"object"})")});
  body["tool_choice"] = "required";
  common::LogCapture capture;
  ASSERT_EQ(post(body).status, 200);
  EXPECT_TRUE(capture.find("falling back to unconstrained").empty());
  const auto* constraint =
      dynamic_cast<const constraint_json::schema::SchemaConstraint*>(last_request().constraint.get());
  ASSERT_NE(constraint, nullptr);
  // Stricter than a prefix check: each byte must be accepted, and the grammar must then be at a
  // point where the answer may end. Text that stops halfway through a call is therefore false
  // here.
  const auto whole = [&](const std::string& text) {
    auto grammar = constraint->grammar();
    for (char c : text)
      if (!grammar.step(static_cast<uint8_t>(c))) return false;
    return grammar.can_end();
  };
  const std::string weather = R"({"name":"get_weather","arguments":)";
  const std::string route = R"({"name":"route","arguments":)";
  EXPECT_TRUE(whole(weather + R"({"place":{"city":"Oslo"},"unit":"celsius"}})"));
  // unit comes before place and is null: the order of the members is free, and the null branch of
  // anyOf holds.
  EXPECT_TRUE(whole(weather + R"({"unit":null,"place":{"city":"Paris"}}})"));
  EXPECT_TRUE(whole(route + R"({"from":{"lat":59.9}}})"));
  EXPECT_FALSE(whole(weather + R"({"place":{"lat":59.9}}})")) << "the other tool's Place";
  EXPECT_FALSE(whole(route + R"({"from":{"city":"Oslo"}}})")) << "the other tool's Place";
  EXPECT_FALSE(whole(weather + R"({"place":{"city":"Oslo"},"unit":"kelvin"}})"));
  EXPECT_FALSE(whole(weather + R"({"place":{"city":"Oslo","zip":1}}})")) << "a nested model is closed too";
  EXPECT_FALSE(whole(weather + R"({"unit":"celsius"}})")) << "place is required";
}

TEST_F(ChatRequests, ThinkingBudgetForcesTheEncodedEndMarker) {
  struct Row {
    const char* name;
    std::string model;
    std::optional<std::string> end_token;
    bool budget;
    std::optional<uint32_t> want;
  };
  // want is the id of the marker's token in the model's tokenizer. g4 gets no marker in the
  // request and uses the one that goes with the model; in the last row the marker is there but no
  // budget, so no id is passed on.
  const Row rows[] = {
      {"the request's marker", "m", "<|im_end|>", true, 319},
      {"Gemma 4 closes its channel", "g4", std::nullopt, true, 316},
      {"no budget, no forced end", "m", "<|im_end|>", false, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Json body = chat(row.model);
    if (row.budget) body["thinking_budget"] = 8;
    if (row.end_token) body["thinking_end_token"] = *row.end_token;
    ASSERT_EQ(post(body).status, 200);
    EXPECT_EQ(last_request(row.model).think_end_id, row.want);
  }
}

TEST_F(ChatRequests, AdmissionWeighsNoKvBytesWithSeveralModelsLoaded) {
  common::LogCapture capture;
  // Room for two models, set before anything is loaded, so that gen does not push m out.
  state.max_loaded_models = 2;
  state.admission = std::make_shared<admission::AdmissionController>(admission::ControllerSettings{});
  loaded("m")->set_kv_cache_bytes(1u << 30);
  ASSERT_EQ(post(chat("m")).status, 200);
  EXPECT_TRUE(capture.find("admission: multi-model").empty());
  loaded("gen");
  ASSERT_EQ(post(chat("m")).status, 200);
  auto events = capture.find("admission: multi-model");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "admission: multi-model (2 slots); skipping per-model kv_bytes");
}

TEST_F(ChatRequests, APromptOfExactlyTheLimitPasses) {
  ASSERT_EQ(post(chat()).status, 200);
  // The length is copied out of the first run; the later bodies come from the same chat() and
  // render to a prompt of this length.
  const size_t prompt = last_request().prompt_ids.size();
  Json body = chat();
  body["max_ctx"] = prompt;
  EXPECT_EQ(post(body).status, 200);
  // The output limit is cut to the room the context leaves, so the answer ends by length
  // there instead of failing: the first token comes from the prompt's pass.
  EXPECT_EQ(last_request().max_tokens, 1u);
  // Five more places in the context give 5 + 1 = 6 tokens, and a max_tokens of 3 stays as it is
  // because it is below that. One place less than the prompt is refused.
  body["max_ctx"] = prompt + 5;
  auto fitted = post(body);
  EXPECT_EQ(fitted.status, 200);
  EXPECT_EQ(last_request().max_tokens, 6u);
  body["max_tokens"] = 3;
  EXPECT_EQ(post(body).status, 200);
  EXPECT_EQ(last_request().max_tokens, 3u);
  body["max_ctx"] = prompt - 1;
  EXPECT_EQ(post(body).status, 400);
}

TEST_F(ChatRequests, BlockingAnswerCarriesTheWholeRecord) {
  auto res = post(chat(), {{"x-request-id", "abc"}});
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.content_type, "application/json");
  EXPECT_EQ(header(res, "x-request-id"), "abc");
  Json body = Json::parse(res.body);
  EXPECT_EQ(body["id"], "chatcmpl-abc");
  EXPECT_EQ(body["object"], "chat.completion");
  EXPECT_EQ(body["model"], "m");
  const Json& choice = body["choices"][0];
  EXPECT_EQ(choice["message"], Json::parse(R"({"role":"assistant","content":"Hello world"})"));
  EXPECT_EQ(choice["finish_reason"], "stop");
  EXPECT_TRUE(choice["logprobs"].is_null());
  const uint64_t prompt = body["usage"]["prompt_tokens"];
  EXPECT_GT(prompt, 0u);
  EXPECT_EQ(body["usage"]["completion_tokens"], 2);
  EXPECT_EQ(body["usage"]["total_tokens"], prompt + 2);
  EXPECT_EQ(state.requests_started->load(), 1u);
  EXPECT_EQ(state.requests_completed->load(), 1u);
  EXPECT_EQ(state.tokens_in->load(), prompt);
  EXPECT_EQ(state.tokens_out->load(), 2u);
  EXPECT_EQ(state.ttft_ring->samples.size(), 1u);
  // The request leaves the in-flight count just after its answer is sent.
  EXPECT_TRUE(testkit::SlotState::eventually([&] { return state.in_flight->load() == 0; }));
}

TEST_F(ChatRequests, BlockingStopStringsCutAtTheEarliestMatch) {
  struct Row {
    std::vector<std::string> pieces;
    std::vector<std::string> stops;
    std::string finish;  // the script's own finish
    std::string want_content;
    std::string want_finish;
  };
  // In the first row a is found at 1 in xay and b nowhere. In the second, ab and a both match at 1
  // in xab; the cut is before either, and the finish becomes stop although the script said length.
  // Without a match the script's own finish stays.
  const Row rows[] = {
      {{"x", "a", "y"}, {"b", "a"}, "stop", "x", "stop"},
      {{"x", "ab"}, {"ab", "a"}, "length", "x", "stop"},
      {{"xy"}, {"q"}, "length", "xy", "length"},
  };
  for (const auto& row : rows) {
    loaded("gen")->set_script(FakeScript::of_pieces(row.pieces, row.finish));
    Json body = chat("gen");
    body["stop"] = row.stops;
    Json answer = Json::parse(post(body).body);
    EXPECT_EQ(answer["choices"][0]["message"]["content"], row.want_content);
    EXPECT_EQ(answer["choices"][0]["finish_reason"], row.want_finish);
  }
}

// Each entry belongs to a token whose text the answer keeps.
TEST_F(ChatRequests, BlockingLogprobsDropEntriesPastTheCut) {
  // The text is abENDzz and END starts at 2, split over the tokens E and ND. Those two and zz lose
  // their entries; ab is what stays. The entry is named after its text so that the survivor can be
  // told.
  FakeScript script;
  uint32_t id = 1;
  for (std::string text : {"ab", "E", "ND", "zz"}) {
    engine::ChatLogprobContent entry;
    entry.token = text;
    script.tokens.push_back(FakeToken{text, false, id++, entry});
  }
  factory.set_script(script);
  Json body = chat();
  body["stop"] = "END";
  body["logprobs"] = true;
  Json answer = Json::parse(post(body).body);
  EXPECT_EQ(answer["choices"][0]["message"]["content"], "ab");
  const Json& content = answer["choices"][0]["logprobs"]["content"];
  ASSERT_EQ(content.size(), 1u);
  EXPECT_EQ(content[0]["token"], "ab");
}

TEST_F(ChatRequests, BlockingToolCallsAndJsonAreTakenOutOfTheText) {
  // want_message is written without the call ids, which are checked apart; script_finish is what
  // the generator reports, want_finish what the client reads.
  struct Row {
    const char* name;
    std::vector<std::string> pieces;
    std::function<void(Json&)> edit;
    Json want_message;
    std::string want_finish;
    std::string script_finish = "stop";
  };
  // days is an integer in the schema, and that decides the type: the 3 between the XML tags is
  // text, and comes out as the number 3 in the arguments.
  const Json weather = {{"type", "function"},
                        {"function",
                         {{"name", "get_weather"},
                          {"parameters", {{"type", "object"}, {"properties", {{"days", {{"type", "integer"}}}}}}}}}};
  const Json doc_schema = {{"type", "json_schema"},
                           {"json_schema",
                            {{"name", "doc"},
                             {"schema", {{"type", "object"}, {"properties", {{"doc_type", {{"type", "string"}}}}}}}}}};
  const Row rows[] = {
      {"xml tool calls in order",
       {"Let me check.", "<tool_call>\n<function=get_weather>\n<parameter=days>\n3\n</parameter>\n</function>\n</tool_call>",
        "<tool_call>\n<function=get_weather>\n<parameter=days>\n4\n</parameter>\n</function>\n</tool_call>"},
       [&](Json& b) { b["tools"] = Json::array({weather}); },
       Json::parse(R"({"role":"assistant","content":"Let me check.","tool_calls":[
         {"index":0,"type":"function","function":{"name":"get_weather","arguments":"{\"days\":3}"}},
         {"index":1,"type":"function","function":{"name":"get_weather","arguments":"{\"days\":4}"}}]})"),
       "tool_calls"},
      {"json_object output keeps only the value",
       {"Here you go: ", "{\"a\": 1}", " enjoy"},
       [](Json& b) { b["response_format"] = {{"type", "json_object"}}; },
       Json::parse(R"({"role":"assistant","content":"{\"a\": 1}"})"),
       "stop"},
      {"bare JSON tool call",
       {"```json\n{\"name\": \"get_weather\", \"arguments\": \"{}\"}\n```"},
       [&](Json& b) {
         // The call is taken out of its code fence, and arguments that are already a string of
         // JSON are passed on as they are, not quoted once more.
         b["tools"] = Json::array({weather});
         b["tool_choice"] = "required";
       },
       Json::parse(R"({"role":"assistant","content":"","tool_calls":[
         {"index":0,"type":"function","function":{"name":"get_weather","arguments":"{}"}}]})"),
       "tool_calls"},
      {"bare JSON that is no call stays content",
       {"not a call"},
       [&](Json& b) {
         b["tools"] = Json::array({weather});
         b["tool_choice"] = "required";
       },
       Json::parse(R"({"role":"assistant","content":"not a call"})"),
       "stop"},
      // Cut off by the output limit: no value found inside the text stands in for the answer.
      {"json_schema answer cut off comes back as generated",
       {"{\"doc_type\": \"", "doc_type\", \"pa"},
       [&](Json& b) { b["response_format"] = doc_schema; },
       Json::parse(R"({"role":"assistant","content":"{\"doc_type\": \"doc_type\", \"pa"})"),
       "length", "length"},
      {"bare JSON call cut off is no call",
       {"{\"name\": \"get_weather\", \"arguments\": {\"days\": {\"x\": 1}"},
       [&](Json& b) {
         // The cut text still holds a complete inner object, {"x": 1}. It must not be taken for
         // the call; the text comes back as it is, with the finish length.
         b["tools"] = Json::array({weather});
         b["tool_choice"] = "required";
       },
       Json::parse(R"({"role":"assistant","content":"{\"name\": \"get_weather\", \"arguments\": {\"days\": {\"x\": 1}"})"),
       "length", "length"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    loaded("gen")->set_script(FakeScript::of_pieces(row.pieces, row.script_finish));
    Json body = chat("gen");
    row.edit(body);
    auto res = post(body);
    ASSERT_EQ(res.status, 200) << res.body;
    Json message = Json::parse(res.body)["choices"][0]["message"];
    if (message.contains("tool_calls")) {
      // The ids are checked for their prefix and then removed, so that the rest can be compared as
      // one value.
      for (auto& call : message["tool_calls"]) {
        EXPECT_EQ(call["id"].get<std::string>().rfind("call_", 0), 0u);
        call.erase("id");
      }
    }
    EXPECT_EQ(message, row.want_message);
    EXPECT_EQ(Json::parse(res.body)["choices"][0]["finish_reason"], row.want_finish);
  }
}

TEST_F(ChatRequests, BlockingReasoningIsItsOwnMember) {
  FakeScript script = FakeScript::of_pieces({"answer"});
  // A thinking token put before the answer. Its flag, not its text, is what sends it to
  // reasoning_content.
  script.tokens.insert(script.tokens.begin(), FakeToken{"pondering", true, 9, std::nullopt});
  factory.set_script(script);
  Json message = Json::parse(post(chat()).body)["choices"][0]["message"];
  EXPECT_EQ(message, Json::parse(R"({"role":"assistant","content":"answer","reasoning_content":"pondering"})"));
}

// Reasoning before a forced call is reasoning, never the call's content.
TEST_F(ChatRequests, ReasoningBeforeAForcedCallStaysReasoning) {
  FakeScript script = FakeScript::of_pieces({R"({"name": "get_weather", "arguments": {}})"});
  script.tokens.insert(script.tokens.begin(), FakeToken{"let me see", true, 9, std::nullopt});
  factory.set_script(script);
  Json body = chat();
  body["tools"] = Json::array({{{"type", "function"}, {"function", {{"name", "get_weather"}}}}});
  body["tool_choice"] = "required";
  Json choice = Json::parse(post(body).body)["choices"][0];
  EXPECT_EQ(choice["message"]["reasoning_content"], "let me see");
  EXPECT_EQ(choice["message"]["content"], "");
  EXPECT_EQ(choice["message"]["tool_calls"][0]["function"]["name"], "get_weather");
  EXPECT_EQ(choice["finish_reason"], "tool_calls");

  // The same request again as a stream. The reasoning must arrive in its own deltas, and the
  // call's JSON must not show up as content.
  body["stream"] = true;
  auto res = post(body);
  std::string reasoning, content;
  for (const auto& data : events_of(res)) {
    if (data == "[DONE]") continue;
    const Json delta = Json::parse(data)["choices"][0]["delta"];
    if (delta.contains("reasoning_content")) reasoning += delta["reasoning_content"].get<std::string>();
    if (delta.contains("content") && delta["content"].is_string()) content += delta["content"].get<std::string>();
  }
  EXPECT_EQ(reasoning, "let me see");
  EXPECT_EQ(content, "");
}

TEST_F(ChatRequests, BlockingEngineFailureIsAnErrorAnswerAndCounted) {
  FakeScript script = FakeScript::of_pieces({"a", "b"});
  // One token is generated before the failure. A blocking answer has not been sent yet, so the
  // partial text is dropped and the client gets a plain 503.
  script.error_at = 1;
  script.error = [] { return Error::model("weights are broken"); };
  factory.set_script(script);
  auto res = post(chat());
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(Json::parse(res.body)["error"]["message"], "model: weights are broken");
  EXPECT_EQ(state.errors->get(ApiError::Upstream), 1u);
  EXPECT_EQ(state.requests_failed->load(), 1u);
  EXPECT_EQ(state.requests_completed->load(), 0u);
}

// Gives the first at pieces and then an mlx error: with a, b, c, d and 2, a and b come out. The
// list stays whole, so that a replay script of the same pieces matches it token for token.
FakeScript failing_after(std::vector<std::string> pieces, size_t at) {
  FakeScript script = FakeScript::of_pieces(std::move(pieces));
  script.error_at = at;
  script.error = [] { return Error::mlx("command buffer failed"); };
  return script;
}

TEST_F(ChatRequests, AGreedyRunThatFailsIsReplayedWithoutRepeatingText) {
  auto generator = loaded();
  // Run one stops after a and b; run two starts from the beginning. The answer has to be abcd and
  // 4 tokens, not ababcd and 6.
  generator->queue_scripts({failing_after({"a", "b", "c", "d"}, 2), FakeScript::of_pieces({"a", "b", "c", "d"})});
  Json body = chat();
  body["temperature"] = 0;
  auto res = post(body);
  ASSERT_EQ(res.status, 200) << res.body;
  Json answer = Json::parse(res.body);
  EXPECT_EQ(answer["choices"][0]["message"]["content"], "abcd");
  EXPECT_EQ(answer["usage"]["completion_tokens"], 4);
  EXPECT_EQ(generator->generate_calls(), 2u);
  // The request leaves the in-flight count just after its answer is sent.
  EXPECT_TRUE(testkit::SlotState::eventually([&] { return state.in_flight->load() == 0; }));
  EXPECT_TRUE(testkit::SlotState::eventually([&] { return state.gpu_queue->available() == 1; }));
}

TEST_F(ChatRequests, AReplayThatDivergesGivesTheOriginalFailure) {
  auto generator = loaded();
  FakeScript diverging = FakeScript::of_pieces({"a", "X", "c"});
  // The second token differs from the one the failed run gave. Joining the two runs would mix two
  // different answers, so the replay is given up and the first error is answered.
  diverging.tokens[1].id = 99;
  generator->queue_scripts({failing_after({"a", "b", "c"}, 2), diverging});
  Json body = chat();
  body["temperature"] = 0;
  auto res = post(body);
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(Json::parse(res.body)["error"]["message"], "mlx: command buffer failed");
  EXPECT_EQ(state.requests_failed->load(), 1u);
}

TEST_F(ChatRequests, ASampledRunIsNotReplayed) {
  auto generator = loaded();
  // One script is queued because one call is expected: at the default temperature of 1.0 a second
  // run may draw other tokens and could not be relied on to continue the first.
  generator->queue_scripts({failing_after({"a", "b"}, 1)});
  auto res = post(chat());
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(generator->generate_calls(), 1u);
}

// A person waiting on an answer comes before background work: a request with the service tier
// "priority" stops the standard generation holding the model (its caller hears 503 with a
// Retry-After, without a replay even for a greedy run) and is answered next, ahead of a
// standard request that was already waiting.
TEST_F(ChatRequests, APriorityRequestStopsTheRunningStandardOneAndGoesFirst) {
  auto generator = loaded();
  FakeScript long_run = FakeScript::of_pieces(std::vector<std::string>(400, "x"));
  // 400 tokens at 20 ms make about 8 seconds, long enough for the other two requests to arrive
  // while this one holds the model.
  long_run.per_token_delay = std::chrono::milliseconds(20);
  // Handed out in the order of the generate calls, so the texts tell who ran when: now must go to
  // the urgent request and later to the one that was waiting before it.
  generator->queue_scripts({long_run, FakeScript::of_pieces({"now"}), FakeScript::of_pieces({"later"})});
  Json background = chat();
  background["temperature"] = 0;  // replayable, yet not replayed
  // post blocks until the answer is there, so it needs a thread of its own; launch::async makes
  // sure of it, where a deferred call would run only at get().
  std::future<HttpResponse> stopped = std::async(std::launch::async, [&] { return post(background); });
  // Without this wait the second request might generate first and take the long script.
  ASSERT_TRUE(testkit::SlotState::eventually([&] { return generator->generate_calls() == 1; }));
  std::future<HttpResponse> waiting = std::async(std::launch::async, [&] { return post(chat()); });
  // Two in flight means that the standard request is counted before the urgent one arrives, so the
  // urgent one really has someone to overtake.
  ASSERT_TRUE(testkit::SlotState::eventually([&] { return state.in_flight->load() == 2; }));
  Json urgent = chat();
  urgent["service_tier"] = "priority";
  HttpResponse first = post(urgent);

  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(Json::parse(first.body)["choices"][0]["message"]["content"], "now");
  // The stopped run was greedy and would be replayed after a GPU error. Giving way is no such
  // failure: three calls in all show that it did not run again.
  HttpResponse gave_way = stopped.get();
  EXPECT_EQ(gave_way.status, 503);
  EXPECT_EQ(header(gave_way, "Retry-After"), "1");
  EXPECT_EQ(Json::parse(gave_way.body)["error"]["message"],
            "this request gave way to an interactive one before its answer was complete; send it again");
  HttpResponse later = waiting.get();
  ASSERT_EQ(later.status, 200) << later.body;
  EXPECT_EQ(Json::parse(later.body)["choices"][0]["message"]["content"], "later");
  EXPECT_EQ(generator->generate_calls(), 3u);
  EXPECT_TRUE(testkit::SlotState::eventually([&] { return state.gpu_queue->available() == 1; }));
}

}  // namespace
}  // namespace tessel::server::openai::testing
