// Ten published chat templates render the conversations of tests/data/published_conversations.json
// to the prompts Hugging Face transformers gives a user of those models: the same text and, where
// the model's tokenizer is at hand, the same token ids through our own tokenizer. The reference
// (tests/reference/transformers_prompts.py) runs in the environment ./x setup builds; templates
// come from the model hub (fetched once into the model cache) and from the published tokenizer
// packages ./x setup fetches. A conversation a template refuses must fail on both sides.

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <iostream>

#include <nlohmann/json.hpp>

#include "json_messages.h"
#include "tessel/server/chat_template/chat_template.h"
#include "testkit/real_model.h"
#include "testkit/real_tokenizers.h"
#include "testkit/required_check.h"
#include "testkit/run_command.h"
#include "testkit/temp_dir.h"

namespace tessel::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// strftime_now() reads this moment on both sides.
constexpr std::time_t kMoment = 1750000000;

struct Published {
  const char* name;
  const char* repo;      // on the hub, or null for a tokenizer package of ./x setup
  const char* package;   // the package's folder under the tokenizer cache
  bool with_tokenizer;   // false: only tokenizer_config.json is fetched, so text is compared, not ids
};

constexpr Published kPublished[] = {
    {"SmolLM2-Instruct", "HuggingFaceTB/SmolLM2-135M-Instruct", nullptr, true},
    {"SmolLM3-3B", "HuggingFaceTB/SmolLM3-3B", nullptr, true},
    {"Granite-3.3-2B-Instruct", "ibm-granite/granite-3.3-2b-instruct", nullptr, false},
    {"OLMo-2-0425-1B-Instruct", "allenai/OLMo-2-0425-1B-Instruct", nullptr, false},
    {"Qwen3", nullptr, "qwen3", true},
    {"Gemma-3", nullptr, "gemma3", true},
    {"Gemma", nullptr, "gemini", true},
    {"Llama-3", nullptr, "llama3", true},
    {"Llama-3.1", nullptr, "llama3_1", true},
    {"DeepSeek-V3", nullptr, "deepseek_v3", true},
};

// The template a model folder carries: chat_template.jinja, else tokenizer_config.json's.
std::string template_source(const fs::path& folder) {
  if (fs::exists(folder / "chat_template.jinja")) return testkit::read_file(folder / "chat_template.jinja");
  auto config = ordered_json::parse(testkit::read_file(folder / "tokenizer_config.json"));
  return config.at("chat_template").get<std::string>();
}

struct Conversation {
  std::vector<ChatMessageTpl> messages;
  RenderOptions options;
};

Conversation conversation_of(const ordered_json& c, const TokenizerConfig& tokens) {
  Conversation out;
  out.messages = messages_of(c["messages"]);
  out.options.bos_token = tokens.bos_token.value_or("");
  out.options.eos_token = tokens.eos_token.value_or("");
  out.options.add_generation_prompt = c["add_generation_prompt"];
  if (c.contains("enable_thinking")) out.options.enable_thinking = c["enable_thinking"].get<bool>();
  if (c.contains("tools"))
    for (const auto& tool : c["tools"]) out.options.tools.push_back(tool);
  return out;
}

TEST(PublishedTemplates, RenderToTheIdsTransformersGives) {
  const auto python = testkit::reference_python();
  if (!python) TESTKIT_SKIP_OR_FAIL("the reference environment of ./x setup is not built");
  for (const auto& p : kPublished)
    if (p.repo && !testkit::hub_serves(p.repo, "tokenizer_config.json"))
      TESTKIT_SKIP_OR_FAIL("the model hub at " + testkit::hub_endpoint() + " does not serve " + p.repo);

  const auto conversations =
      ordered_json::parse(testkit::read_file(std::string(CHAT_TEMPLATE_TEST_DATA) + "/published_conversations.json"));
  ordered_json request = {{"moment", kMoment},
                          {"cache_dir", (testkit::model_cache_dir() / "huggingface").string()},
                          {"conversations", conversations},
                          {"templates", ordered_json::array()}};
  std::vector<std::string> missing;
  for (const auto& p : kPublished) {
    ordered_json entry = {{"name", p.name}, {"ids", p.with_tokenizer}};
    if (p.repo) {
      entry["repo"] = p.repo;
      entry["files"] = p.with_tokenizer ? ordered_json{"tokenizer_config.json", "tokenizer.json", "special_tokens_map.json?",
                                                       "chat_template.jinja?"}
                                        : ordered_json{"tokenizer_config.json"};
    } else if (auto dir = testkit::real_tokenizer_dir(p.package)) {
      entry["folder"] = dir->string();
    } else {
      missing.push_back(p.name);
      continue;
    }
    request["templates"].push_back(entry);
  }

  testkit::TempDir dir;
  dir.write("request.json", request.dump());
  const auto run = testkit::run_command("'" + python->string() + "' '" REFERENCE_SCRIPT "' '" + (dir / "request.json").string() +
                                        "' '" + (dir / "answer.json").string() + "'");
  ASSERT_EQ(run.status, 0) << run.err;
  const auto answer = ordered_json::parse(testkit::read_file(dir / "answer.json"));

  int renders = 0, ids_equal = 0, texts_equal = 0, refused_alike = 0;
  for (const auto& t : answer["templates"]) {
    const std::string name = t["name"];
    SCOPED_TRACE(name);
    const fs::path folder = t["folder"].get<std::string>();
    auto tokens = load_tokenizer_config(folder);
    ASSERT_TRUE(tokens.ok()) << tokens.error().display();
    auto tpl = ChatTemplate::create(template_source(folder), [] { return kMoment; });
    ASSERT_TRUE(tpl.ok()) << tpl.error().display();
    TokenizerHandle tokenizer;
    if (t["ids"].get<bool>()) {
      auto loaded = load_tokenizer(folder);
      ASSERT_TRUE(loaded.ok()) << loaded.error().display();
      tokenizer = std::move(loaded).value();
    }
    for (size_t i = 0; i < t["renders"].size(); ++i) {
      const auto& reference = t["renders"][i];
      SCOPED_TRACE(reference["conversation"].get<std::string>());
      const Conversation c = conversation_of(conversations[i], *tokens);
      auto ours = (*tpl)->render(c.messages, c.options);
      ++renders;
      if (reference.contains("error")) {
        EXPECT_FALSE(ours.ok()) << "transformers refused (" << reference["error"] << ") but we rendered:\n" << ours->text;
        refused_alike += ours.ok() ? 0 : 1;
        continue;
      }
      ASSERT_TRUE(ours.ok()) << ours.error().display();
      const std::string expected = reference["text"];
      EXPECT_EQ(ours->text, expected);
      texts_equal += ours->text == expected ? 1 : 0;
      if (!tokenizer) continue;
      auto ids = encode(*tokenizer, ours->text);
      ASSERT_TRUE(ids.ok()) << ids.error().display();
      EXPECT_EQ(*ids, reference["ids"].get<std::vector<uint32_t>>());
      ids_equal += *ids == reference["ids"].get<std::vector<uint32_t>>() ? 1 : 0;
    }
  }
  std::cout << answer["templates"].size() << " published templates, " << renders << " renders against transformers "
            << answer["transformers"].get<std::string>() << ": " << texts_equal << " texts equal, " << ids_equal
            << " of them with equal ids, " << refused_alike << " refused by both\n";
  if (!missing.empty()) {
    std::string names;
    for (const auto& m : missing) names += " " + m;
    TESTKIT_SKIP_OR_FAIL("published tokenizer files of" + names + " not found; run ./x setup");
  }
}

}  // namespace
}  // namespace tessel::server
