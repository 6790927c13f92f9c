#pragma once
// The generation routes over a registry of small model folders (config.json, chat template,
// tokenizer files; no weights) and the fake generator factory: requests go through the router's
// whole stack, and streamed answers are read by a writer that keeps every byte.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessel/server/routes/build_router.h"
#include "testkit/fake_generator.h"
#include "testkit/slot_state.h"
#include "testkit/model_folder.h"
#include "testkit/temp_dir.h"

namespace tessel::server::completion::testing {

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

class RouteFixture : public ::testing::Test {
 protected:
  RouteFixture() {
    state.registry = std::make_shared<const ModelRegistry>(ModelRegistry::from_id_paths(models.pairs()));
    state.factory = factory.factory();
  }

  Router router() const { return build_router(state); }

  // A JSON body posted to `path`; `connected`, when given, answers whether the client is
  // still there.
  HttpResponse post_to(std::string path, std::string body, std::vector<common::http::Header> headers = {},
                       std::function<bool()> connected = {}) const {
    HttpRequest request;
    request.method = "POST";
    request.target = request.path = std::move(path);
    request.headers = std::move(headers);
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(body);
    if (connected) request.client_connected = std::move(connected);
    return router().handle(std::move(request));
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

  ChatModels models;
  testkit::FakeGeneratorFactory factory;
  AppState state;
};

}  // namespace tessel::server::completion::testing
