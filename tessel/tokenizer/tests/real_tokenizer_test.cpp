// Exact ids of the published Qwen3 and Gemma 3 tokenizers for texts that exercise the regex
// pre-tokeniser, NFC, byte-level mapping, byte fallback, added tokens and long runs. The
// expected ids were produced once by an independent implementation and are kept in tests/data.

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "tessel/tokenizer/tokenizer.h"
#include "testkit/real_tokenizers.h"
#include "testkit/required_check.h"
#include "testkit/temp_dir.h"

namespace tessel::tokenizer {
namespace {

std::string expand(const std::string& text) {
  auto repeat = [](std::string_view unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
  };
  if (text == "REPEAT_A") return repeat("a", 3000);
  if (text == "REPEAT_SPACE") return repeat(" ", 1500) + "x";
  if (text == "REPEAT_PATTERN") return repeat("=-", 700) + "!";
  if (text == "REPEAT_NL") return repeat("\n", 400) + "end";
  return text;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

class RealTokenizer : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    auto dir = testkit::real_tokenizer_dir(GetParam());
    if (!dir) TESTKIT_SKIP_OR_FAIL(testkit::kRealTokenizerMissing);
    // Loading the large vocabularies once per process keeps the suite quick.
    static std::map<std::string, std::shared_ptr<const Tokenizer>> loaded;
    auto& slot = loaded[GetParam()];
    if (!slot) {
      auto tok = Tokenizer::from_file(*dir / "tokenizer.json");
      ASSERT_TRUE(tok.ok()) << tok.error().message;
      slot = *tok;
    }
    tokenizer_ = slot;
    golden_ = nlohmann::json::parse(testkit::read_file(std::string(TOKENIZER_TEST_DATA) + "/" + GetParam() + "_ids.json"));
  }
  std::shared_ptr<const Tokenizer> tokenizer_;
  nlohmann::json golden_;
};

TEST_P(RealTokenizer, IdsMatchReference) {
  for (const auto& entry : golden_) {
    std::string name = entry["name"];
    std::string text = expand(entry["text"]);
    std::string input = entry.contains("input_hex") ? from_hex(entry["input_hex"]) : text;
    auto ids = tokenizer_->encode(input);
    ASSERT_TRUE(ids.ok()) << name << ": " << ids.error().message;
    EXPECT_EQ(*ids, entry["ids"].get<std::vector<uint32_t>>()) << name;
  }
}

TEST_P(RealTokenizer, DecodeInvertsEncode) {
  for (const auto& entry : golden_) {
    std::string name = entry["name"];
    std::string text = expand(entry["text"]);
    auto ids = tokenizer_->encode(text);
    ASSERT_TRUE(ids.ok()) << name;
    auto back = tokenizer_->decode(*ids, false);
    ASSERT_TRUE(back.ok()) << name;
    // NFC changes the decomposed accent of that one text; everything else comes back byte for byte.
    if (name == "accents" && std::string(GetParam()) == "qwen3") continue;
    EXPECT_EQ(*back, text) << name;
  }
}

TEST_P(RealTokenizer, SkippingSpecialTokensDropsOnlyThem) {
  auto eos = tokenizer_->token_to_id(std::string(GetParam()) == "qwen3" ? "<|im_end|>" : "<end_of_turn>");
  ASSERT_TRUE(eos.has_value());
  auto ids = tokenizer_->encode("Hi");
  ASSERT_TRUE(ids.ok());
  std::vector<uint32_t> with_eos = *ids;
  with_eos.push_back(*eos);
  EXPECT_EQ(*tokenizer_->decode(with_eos, true), "Hi");
  EXPECT_EQ(*tokenizer_->decode(with_eos, false), "Hi" + *tokenizer_->id_to_token(*eos));
  EXPECT_TRUE(tokenizer_->is_special(*eos));
}

INSTANTIATE_TEST_SUITE_P(Published, RealTokenizer, ::testing::Values("qwen3", "gemma3"));

}  // namespace
}  // namespace tessel::tokenizer
