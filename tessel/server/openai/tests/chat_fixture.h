#pragma once
// The chat route over a registry of small model folders (config.json, chat template, tokenizer
// files; no weights) and the fake generator factory: requests go through the router's whole
// stack, and streamed answers are read by a writer that keeps every byte.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessel/server/routes/build_router.h"
#include "testkit/fake_generator.h"
#include "testkit/slot_state.h"
#include "testkit/model_folder.h"
#include "testkit/temp_dir.h"

namespace tessel::server::openai::testing {

using Json = nlohmann::json;

// Renders tools (so the registry marks the model as taking them) and the conversation in the
// Qwen chat format; fails to render a conversation that has a message whose content is "crash".
inline constexpr const char* kToolTemplate =
    "{% if tools %}<tools>{% for t in tools %}{{ t.function.name }};{% endfor %}</tools>{% endif %}"
    "{% for m in messages %}{% if m.content == 'crash' %}{{ raise_exception('cannot render') }}{% endif %}"
    "<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}"
    "{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";

struct ChatModels {
  ChatModels() {
    // "m": a Qwen3 folder with everything the prompt pipeline needs.
    folder("m", R"({"architectures": ["Qwen3ForCausalLM"], "eos_token_id": 319})", true);
    // "gen": the same with the model maker's sampling defaults.
    folder("gen", R"({"architectures": ["Qwen3ForCausalLM"], "eos_token_id": 319})", true);
    dir.write("gen/generation_config.json", R"({"temperature": 0.6, "top_p": 0.95, "top_k": 20})");
    // "g4": a Gemma 4 folder whose tokenizer knows the channel markers.
    dir.write("g4/config.json", R"({"architectures": ["Gemma4ForConditionalGeneration"], "eos_token_id": 319})");
    dir.write("g4/chat_template.jinja", kToolTemplate);
    testkit::write_tokenizer_files(dir / "g4", 320, {"<|channel>", "<channel|>"});
    // "bare": no tokenizer.json, so it is never ready.
    dir.write("bare/config.json", R"({"architectures": ["Qwen3ForCausalLM"]})");
    dir.write("bare/chat_template.jinja", kToolTemplate);
  }

  void folder(const std::string& id, const std::string& config, bool tokenizer) {
    dir.write(id + "/config.json", config);
    dir.write(id + "/chat_template.jinja", kToolTemplate);
    if (tokenizer) testkit::write_tokenizer_files(dir / id, 320);
  }

  std::vector<ModelIdPath> pairs() const {
    return {{"m", dir / "m"}, {"gen", dir / "gen"}, {"g4", dir / "g4"}, {"bare", dir / "bare"}};
  }

  testkit::TempDir dir{"chat-models"};
};

// Keeps every byte of a streamed answer.
class CaptureWriter final : public common::http::StreamWriter {
 public:
  bool write(std::string_view data) override {
    out += data;
    return true;
  }
  bool client_connected() override { return true; }
  std::string out;
};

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

class ChatFixture : public ::testing::Test {
 protected:
  ChatFixture() {
    state.registry = std::make_shared<const ModelRegistry>(ModelRegistry::from_id_paths(models.pairs()));
    state.factory = factory.factory();
  }

  Router router() const { return build_router(state); }

  HttpResponse post(const Json& body, std::vector<common::http::Header> headers = {}) const {
    return post_text(body.dump(), std::move(headers));
  }
  HttpResponse post_text(std::string body, std::vector<common::http::Header> headers = {}) const {
    HttpRequest request;
    request.method = "POST";
    request.target = request.path = "/v1/chat/completions";
    request.headers = std::move(headers);
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(body);
    return router().handle(std::move(request));
  }

  // Runs a streamed answer's body to its end and returns its events.
  static std::vector<std::string> events_of(HttpResponse& response) {
    CaptureWriter writer;
    EXPECT_TRUE(response.stream) << response.body;
    if (response.stream) response.stream(writer);
    return sse_data(writer.out);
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

  static Json chat(std::string model = "m") {
    return Json{{"model", std::move(model)}, {"messages", Json::array({{{"role", "user"}, {"content", "hello there"}}})}};
  }

  ChatModels models;
  testkit::FakeGeneratorFactory factory;
  AppState state;
};

}  // namespace tessel::server::openai::testing
