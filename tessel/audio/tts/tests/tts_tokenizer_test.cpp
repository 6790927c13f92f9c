/*
 * Checks which files TtsTokenizer loads from a folder and how select_added_tokens reads the
 * added-token entries of a tokenizer config. The folder tests write small files into temporary
 * directories, load them through from_path and compare the encoded ids or the reported error. They
 * share tiny_vocab, whose ids follow from insertion order, so a change to its letters shifts the
 * expected numbers. The last test works on real Qwen files and compares two ways of loading the
 * same data.
 */
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tessel/audio/tts_tokenizer.h"
#include "testkit/real_tokenizers.h"
#include "testkit/required_check.h"
#include "testkit/temp_dir.h"

namespace tessel::audio::tts {
namespace {

// A byte-level vocabulary of the letters the tests speak, with one merge ("l l").
nlohmann::ordered_json tiny_vocab() {
  nlohmann::ordered_json vocab = nlohmann::ordered_json::object();
  const std::string letters = "aeHilnost";
  // The right side of an assignment is evaluated first, so size() is read before the key is
  // inserted and ids start at 0: "a" is 0, "e" is 1, and "ll" ends up as 11.
  for (char c : letters) vocab[std::string(1, c)] = vocab.size();
  vocab["\xC4\x8A"] = vocab.size();  // the byte-level form of a newline
  vocab["\xC4\xA0"] = vocab.size();  // ... and of a space
  vocab["ll"] = vocab.size();
  return vocab;
}

// An empty config leaves tokenizer_config.json out of the folder altogether.
void write_pair(const testkit::TempDir& dir, const std::string& config) {
  dir.write("vocab.json", tiny_vocab().dump());
  dir.write("merges.txt", "#version: 0.2\nl l\n");
  if (!config.empty()) dir.write("tokenizer_config.json", config);
}

// The function returns a value, so gtest's ASSERT macros cannot be used here. A failure is
// recorded with EXPECT and an empty list is returned, which then also fails the caller's
// comparison.
std::vector<uint32_t> encode(const testkit::TempDir& dir, std::string_view text) {
  auto tokenizer = TtsTokenizer::from_path(dir.path());
  EXPECT_TRUE(tokenizer.ok()) << tokenizer.error().display();
  if (!tokenizer.ok()) return {};
  auto ids = (*tokenizer)->encode(text);
  EXPECT_TRUE(ids.ok()) << ids.error().display();
  return ids.ok() ? *ids : std::vector<uint32_t>{};
}

TEST(TtsTokenizerTest, SelectsAddedTokensByExactKeysInIdOrder) {
  struct Case {
    std::string name;
    std::string config;
    std::vector<std::pair<std::string, bool>> want;  // content, special
  };
  // Kept keys are decimal numbers that fit 32 bits, with an optional plus sign and leading zeros:
  // "4294967295" stays and "4294967296" goes. "007" and "+7" are both id 7; neither replaces the
  // other, and they keep their written order. An entry needs a string as content, while a
  // "special" that is not a JSON boolean counts as false.
  const std::vector<Case> cases = {
      {"keys 500, +501, abc",
       R"({"added_tokens_decoder": {"+501": {"content": "<b>", "special": true}, "500": {"content": "<a>"},
                                    "abc": {"content": "<c>"}}})",
       {{"<a>", false}, {"<b>", true}}},
      {"malformed keys",
       R"({"added_tokens_decoder": {"-1": {"content": "a"}, "+": {"content": "b"}, "5a": {"content": "c"},
           "": {"content": "d"}, " 5": {"content": "e"}, "4294967296": {"content": "f"},
           "007": {"content": "g"}, "+7": {"content": "h"}, "4294967295": {"content": "i"}}})",
       {{"g", false}, {"h", false}, {"i", false}}},
      {"values that are not entries",
       R"({"added_tokens_decoder": {"1": {"content": 5}, "2": "x", "3": {"content": "y", "special": "true"},
           "4": {"content": "z", "special": 1}}})",
       {{"y", false}, {"z", false}}},
      {"an array", R"({"added_tokens_decoder": [{"content": "x"}]})", {}},
      {"not JSON", R"({"added_tokens_decoder": )", {}},
      {"no key", R"({"model_max_length": 5})", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, bool>> got;
    for (const SelectedAddedToken& t : select_added_tokens(c.config)) got.emplace_back(t.content, t.special);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(TtsTokenizerTest, AssembledTokenizerMatchesAddedTokensFirstAndAddsNothingAround) {
  testkit::TempDir dir;
  // The higher id is written first, so the expected order can only come from sorting by id.
  write_pair(dir, R"({"added_tokens_decoder": {"151645": {"content": "<|im_end|>", "special": true},
                                               "151644": {"content": "<|im_start|>", "special": true}}})");
  const auto vocab = tiny_vocab();
  // The vocabulary holds 12 tokens, so <|im_start|> becomes 12 and <|im_end|> 13; the ids 151644
  // and 151645 of the config serve for ordering only.
  const uint32_t n = uint32_t(vocab.size());
  auto id = [&](const char* token) { return vocab.at(token).get<uint32_t>(); };
  // Ids follow the vocabulary in the sorted order: <|im_start|> first.
  const std::vector<uint32_t> want = {n,       id("a"), id("s"), id("s"), id("i"),       id("s"),  id("t"),
                                      id("a"), id("n"), id("t"), id("\xC4\x8A"), id("H"), id("e"), id("ll"),
                                      id("o"), n + 1};
  EXPECT_EQ(encode(dir, "<|im_start|>assistant\nHello<|im_end|>"), want);
}

TEST(TtsTokenizerTest, TokenizerJsonWinsAndMissingFilesNameTheFolder) {
  testkit::TempDir dir;
  write_pair(dir, R"({"added_tokens_decoder": {"9": {"content": "<x>", "special": true}}})");
  // These ids differ from those of the vocab.json beside it, where "H" is 2 and "i" is 3, so the
  // result shows which file was read.
  nlohmann::json doc = {{"model", {{"type", "BPE"}, {"vocab", {{"H", 7}, {"i", 8}}}, {"merges", nlohmann::json::array()}}}};
  dir.write("tokenizer.json", doc.dump());
  EXPECT_EQ(encode(dir, "Hi"), (std::vector<uint32_t>{7, 8}));

  // With merges.txt absent, vocab.json alone does not count as a tokenizer, and the message names
  // the folder rather than the single file.
  testkit::TempDir half;
  half.write("vocab.json", tiny_vocab().dump());
  auto missing = TtsTokenizer::from_path(half.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(),
            "model load error: tokenizer.json (or vocab.json + merges.txt) not found at " + half.path().string());

  testkit::TempDir broken;
  broken.write("vocab.json", tiny_vocab().dump());
  broken.write("merges.txt", "x y\n");  // a merge of tokens the vocabulary lacks
  auto refused = TtsTokenizer::from_path(broken.path());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, TtsError::Kind::Tokenizer);
}

TEST(TtsTokenizerTest, AssembledFromQwenFilesAgreesWithTheirTokenizerJson) {
  const auto real = testkit::real_tokenizer_dir("qwen3");
  if (!real) TESTKIT_SKIP_OR_FAIL(testkit::kRealTokenizerMissing);
  std::ifstream in(*real / "tokenizer.json");
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(in);
  testkit::TempDir dir;
  dir.write("vocab.json", doc["model"]["vocab"].dump());
  std::string lines = "#version: 0.2\n";
  // A merge may be stored as one string "a b" or as a pair ["a", "b"]; both become the line "a b"
  // that merges.txt uses. The order must be kept, because a merge's position is its priority.
  for (const auto& merge : doc["model"]["merges"])
    lines += (merge.is_string() ? merge.get<std::string>() : merge[0].get<std::string>() + " " + merge[1].get<std::string>()) + "\n";
  dir.write("merges.txt", lines);
  std::ifstream config(*real / "tokenizer_config.json");
  dir.write("tokenizer_config.json", std::string(std::istreambuf_iterator<char>(config), {}));

  auto assembled = TtsTokenizer::from_path(dir.path());
  ASSERT_TRUE(assembled.ok()) << assembled.error().display();
  auto published = TtsTokenizer::from_path(*real);
  ASSERT_TRUE(published.ok()) << published.error().display();
  // Texts both split patterns cut alike: words, single spaces, punctuation after words.
  for (const char* text : {"Hello world", "The quick brown fox, jumps over the lazy dog.", "Ça va? Très bien!",
                           "speech synthesis is fun", "<|im_start|>assistant\nHello"}) {
    auto a = (*assembled)->encode(text);
    auto p = (*published)->encode(text);
    ASSERT_TRUE(a.ok() && p.ok()) << text;
    EXPECT_EQ(*a, *p) << text;
  }
}

}  // namespace
}  // namespace tessel::audio::tts
