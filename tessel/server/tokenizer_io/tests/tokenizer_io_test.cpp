/*
 * Writes small tokenizer files into temporary folders and checks what the loaders and the encoder
 * make of them. Error texts are compared with rfind(prefix, 0), which is a starts-with test, so
 * the detail added by the JSON or tokenizer layer is left open.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tessel/server/tokenizer_io/tokenizer_io.h"
#include "testkit/temp_dir.h"

namespace tessel::server {
namespace {

TEST(TokenizerConfigTest, TokenFieldsFollowTheRule) {
  struct Case {
    const char* json;
    std::optional<std::string> bos, eos;
  } cases[] = {
      {R"({"bos_token": {"content": "<s>", "lstrip": false, "special": true}, "eos_token": "</s>"})", "<s>", "</s>"},
      {R"({"bos_token": null, "eos_token": {"lstrip": true}})", std::nullopt, std::nullopt},
      {R"({"bos_token": 7, "eos_token": ["x"]})", std::nullopt, std::nullopt},
      {R"({"bos_token": {"content": 3}, "eos_token": false})", std::nullopt, std::nullopt},
      {R"({"chat_template": "{{ x }}", "added_tokens_decoder": {"0": {"content": "<pad>"}}, "eos_token": "<e>"})",
       std::nullopt, "<e>"},
  };
  for (const auto& c : cases) {
    // A folder for each case, so that no row can read the file of another.
    testkit::TempDir dir;
    dir.write("tokenizer_config.json", c.json);
    auto config = load_tokenizer_config(dir.path());
    ASSERT_TRUE(config.ok()) << c.json << ": " << config.error().display();
    EXPECT_EQ(config->bos_token, c.bos) << c.json;
    EXPECT_EQ(config->eos_token, c.eos) << c.json;
  }
}

TEST(TokenizerConfigTest, RefusesWhatIsNotOneObject) {
  // An array, two objects in a row, a repeated key, cut-off text, and a number too large for a
  // double, which fails the read although its key is otherwise ignored.
  for (const char* bad : {"[1, 2]", R"({"a": 1} {"b": 2})", R"({"bos_token": "a", "bos_token": "b"})", "{",
                          R"({"eos_token": "e", "max_length": 1e400})"}) {
    testkit::TempDir dir;
    auto path = dir.write("tokenizer_config.json", bad);
    auto config = load_tokenizer_config(dir.path());
    ASSERT_FALSE(config.ok()) << bad;
    EXPECT_EQ(config.error().display().rfind("other: malformed tokenizer_config.json at " + path.string() + ": ", 0), 0u)
        << config.error().display();
  }
  // A folder without the file gives a read error and not a malformed one, so the prefix tells the
  // two causes apart.
  testkit::TempDir empty;
  auto missing = load_tokenizer_config(empty.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display().rfind("other: cannot read " + (empty.path() / "tokenizer_config.json").string(), 0), 0u);
}

TEST(TokenizerIoTest, LoadsAndEncodesWithoutAddingSpecialTokens) {
  // The vocabulary holds h, i and their merge hi, and the added token <s> has an id of its own
  // outside that vocabulary.
  nlohmann::json doc = {
      {"model", {{"type", "BPE"}, {"vocab", {{"h", 0}, {"i", 1}, {"hi", 2}}}, {"merges", {"h i"}}}},
      {"added_tokens", {{{"id", 3}, {"content", "<s>"}, {"special", true}}}},
      {"post_processor", {{"type", "TemplateProcessing"}}},
  };
  testkit::TempDir dir;
  dir.write("tokenizer.json", doc.dump());
  auto tok = load_tokenizer(dir.path());
  ASSERT_TRUE(tok.ok()) << tok.error().display();
  // Empty text gives no ids at all, even though the file declares a post-processor.
  EXPECT_EQ(*encode(**tok, ""), std::vector<uint32_t>{});
  // A special token written in the text is still matched, as id 3, and the merge joins h and i to
  // the single id 2 instead of 0 and 1.
  EXPECT_EQ(*encode(**tok, "<s>hi"), (std::vector<uint32_t>{3, 2}));

  testkit::TempDir empty;
  auto missing = load_tokenizer(empty.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display().rfind("other: failed to load tokenizer from " + (empty.path() / "tokenizer.json").string() + ": ", 0), 0u);

  nlohmann::json unknown_char = doc;
  auto strict = Tokenizer::from_json(unknown_char);
  ASSERT_TRUE(strict.ok());
  // The vocabulary has no entry for x and the model names no unknown token, so the call has to
  // fail and not drop the character.
  auto failed = encode(**strict, "x");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display().rfind("other: tokenizer encode failed: ", 0), 0u);
}

}  // namespace
}  // namespace tessel::server
