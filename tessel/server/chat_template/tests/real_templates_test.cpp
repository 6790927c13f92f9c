// The chat templates shipped with the published Qwen3 and Gemma 3 tokenizers, rendered for
// conversations whose expected prompts Python's jinja2 produced (tests/data/make_prompts.py).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "json_messages.h"
#include "tessel/server/chat_template/chat_template.h"
#include "testkit/real_tokenizers.h"
#include "testkit/required_check.h"
#include "testkit/temp_dir.h"

namespace tessel::server {
namespace {

// Only one string is taken out, so the key sorting of plain json does no harm here. A missing or
// non-string chat_template throws.
std::string template_source(const std::filesystem::path& dir) {
  auto config = nlohmann::json::parse(testkit::read_file(dir / "tokenizer_config.json"));
  return config["chat_template"].get<std::string>();
}

// The parameter serves twice: as the tokenizer folder to look up and as the key of that model's
// conversations in real_prompts.json.
class RealTemplate : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    auto dir = testkit::real_tokenizer_dir(GetParam());
    if (!dir) TESTKIT_SKIP_OR_FAIL(testkit::kRealTokenizerMissing);
    dir_ = *dir;
  }
  std::filesystem::path dir_;
};

TEST_P(RealTemplate, RendersLikeJinja2) {
  auto tpl = ChatTemplate::create(template_source(dir_));
  ASSERT_TRUE(tpl.ok()) << tpl.error().display();
  // Parsed with member order kept, because templates can write tool definitions and call arguments
  // into the prompt as JSON text, where a changed order would change the result.
  auto golden = nlohmann::ordered_json::parse(testkit::read_file(std::string(CHAT_TEMPLATE_TEST_DATA) + "/real_prompts.json"));
  for (const auto& conv : golden[GetParam()]) {
    std::string name = conv["name"];
    // These messages borrow their text from conv, a reference into golden, so golden must stay
    // alive and unchanged until the render is done.
    std::vector<ChatMessageTpl> messages = messages_of(conv["messages"]);
    RenderOptions options;
    options.bos_token = conv["bos_token"];
    options.eos_token = conv["eos_token"];
    options.add_generation_prompt = conv["add_generation_prompt"];
    // Set only when the conversation names it, since a template can tell an unset value from
    // false.
    if (conv.contains("enable_thinking")) options.enable_thinking = conv["enable_thinking"].get<bool>();
    if (conv.contains("tools"))
      for (const auto& t : conv["tools"]) options.tools.push_back(t);
    auto out = (*tpl)->render(messages, options);
    // A failed render ends the whole test here, as out->text below needs a result; a mere text
    // mismatch lets the remaining conversations run.
    ASSERT_TRUE(out.ok()) << name << ": " << out.error().display();
    EXPECT_EQ(out->text, conv["expected"].get<std::string>()) << name;
    EXPECT_EQ(out->add_generation_prompt, options.add_generation_prompt);
  }
}

TEST_P(RealTemplate, SmokePromptUsesTheModelsFormat) {
  testkit::TempDir snapshot;
  // The template is placed in a file of its own next to the copied config, giving smoke_prompt_ids
  // a model folder with a chat_template.jinja.
  snapshot.write("chat_template.jinja", template_source(dir_));
  std::filesystem::copy_file(dir_ / "tokenizer_config.json", snapshot / "tokenizer_config.json");
  auto tok = load_tokenizer(dir_);
  ASSERT_TRUE(tok.ok()) << tok.error().display();
  auto ids = smoke_prompt_ids(snapshot.path(), **tok);
  ASSERT_TRUE(ids.has_value());
  // Passing false keeps special tokens in the decoded text; true drops them, as the last Gemma
  // test shows with its turn markers.
  auto text = (*tok)->decode(*ids, false);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("What is the capital of France?"), std::string::npos) << *text;
  if (std::string(GetParam()) == "gemma3") {
    // The template writes <bos> as text; encoding must not add another.
    ASSERT_GE(ids->size(), 2u);
    EXPECT_EQ((*ids)[0], 2u);
    EXPECT_NE((*ids)[1], 2u);
  } else {
    // A first id equal to the turn marker shows that the prompt went through the chat format
    // rather than being the bare question.
    EXPECT_EQ((*ids)[0], *(*tok)->token_to_id("<|im_start|>"));
  }
}

TEST(RealTemplateGemma, RolesThatDoNotAlternateFail) {
  auto dir = testkit::real_tokenizer_dir("gemma3");
  if (!dir) TESTKIT_SKIP_OR_FAIL(testkit::kRealTokenizerMissing);
  auto tpl = ChatTemplate::create(template_source(*dir));
  ASSERT_TRUE(tpl.ok());
  // Two user turns in a row compile fine and fail only in render(), where the template checks the
  // order of roles.
  std::vector<ChatMessageTpl> messages = {{"user", "a", nullptr, std::nullopt, std::nullopt},
                                          {"user", "b", nullptr, std::nullopt, std::nullopt}};
  auto out = (*tpl)->render(messages, {});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().display().rfind("other: template render failed: ", 0), 0u);
}

// A whole conversation renders in Gemma 3's turn format (the system prompt folded into the first
// user turn, the assistant as "model") and encodes with one special id per turn marker; the
// ids decode back to the rendered text.
TEST(RealTemplateGemma, ConversationRendersAndEncodesWithTurnTokens) {
  auto dir = testkit::real_tokenizer_dir("gemma3");
  if (!dir) TESTKIT_SKIP_OR_FAIL(testkit::kRealTokenizerMissing);
  auto tpl = ChatTemplate::create(template_source(*dir));
  ASSERT_TRUE(tpl.ok());
  auto tok = load_tokenizer(*dir);
  ASSERT_TRUE(tok.ok()) << tok.error().display();
  // Four messages make three turns, because the system text joins the first user turn.
  std::vector<ChatMessageTpl> messages = {{"system", "You are terse.", nullptr, std::nullopt, std::nullopt},
                                          {"user", "Hi", nullptr, std::nullopt, std::nullopt},
                                          {"assistant", "Hello!", nullptr, std::nullopt, std::nullopt},
                                          {"user", "What is 2+2?", nullptr, std::nullopt, std::nullopt}};
  RenderOptions options;
  // The template writes this text at the start of the prompt, and encoding then has to turn it
  // into a single special id.
  options.bos_token = "<bos>";
  options.eos_token = "<eos>";
  options.add_generation_prompt = true;
  auto out = (*tpl)->render(messages, options);
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(out->text,
            "<bos><start_of_turn>user\nYou are terse.\n\nHi<end_of_turn>\n<start_of_turn>model\nHello!<end_of_turn>\n"
            "<start_of_turn>user\nWhat is 2+2?<end_of_turn>\n<start_of_turn>model\n");

  auto ids = (*tok)->encode(out->text);
  ASSERT_TRUE(ids.ok());
  const uint32_t start = *(*tok)->token_to_id("<start_of_turn>");
  const uint32_t end = *(*tok)->token_to_id("<end_of_turn>");
  ASSERT_FALSE(ids->empty());
  EXPECT_EQ((*ids)[0], *(*tok)->token_to_id("<bos>"));
  // Three turns plus the opened model turn of the generation prompt give four starts. That last
  // turn is left open for the reply, so there are only three ends.
  EXPECT_EQ(std::count(ids->begin(), ids->end(), start), 4);
  EXPECT_EQ(std::count(ids->begin(), ids->end(), end), 3);
  auto back = (*tok)->decode(*ids, false);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, out->text);
  // With true the turn markers vanish while the words of the conversation stay.
  auto plain = (*tok)->decode(*ids, true);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->find("<start_of_turn>"), std::string::npos);
  EXPECT_NE(plain->find("What is 2+2?"), std::string::npos);
}

// Each name must be both a tokenizer folder and a key in the golden file; "gemma3" also selects
// the <bos> checks in the smoke prompt test, and any other name gets the <|im_start|> check.
INSTANTIATE_TEST_SUITE_P(Published, RealTemplate, ::testing::Values("qwen3", "gemma3"));

}  // namespace
}  // namespace tessel::server
