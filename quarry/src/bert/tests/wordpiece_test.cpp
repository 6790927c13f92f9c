/*
 * Checks WordPieceTokenizer on tokenizer files built in memory from the test kit's vocab. Most
 * tests build a tokenizer through one helper, which takes the normalizer section as JSON, and
 * compare its ids as readable pieces. The rest call the normalizing and word-splitting steps
 * directly, or give the parser files it must refuse and look for the reason in the error.
 */
#include "quarry/bert/wordpiece.h"

#include <gtest/gtest.h>

#include "testkit/bert_folder.h"

namespace quarry::bert {
namespace {

// The default strips accents although strip_accents is null, because null follows lowercase. Tests
// pass other JSON, or the word null for no normalizer at all.
WordPieceTokenizer make(const std::string& normalizer = R"({"type":"BertNormalizer","clean_text":true,
    "handle_chinese_chars":true,"strip_accents":null,"lowercase":true})") {
  auto tok = WordPieceTokenizer::parse(testkit::bert::tokenizer_json(testkit::bert::test_vocab(), normalizer));
  EXPECT_TRUE(tok.ok()) << tok.error().display();
  return std::move(tok).value();
}

// Uses each id as a position in the test vocab, so it suits only tokenizers built from that vocab.
// An id outside it makes at() throw instead of printing a wrong piece.
std::string pieces(const WordPieceTokenizer&, const std::vector<int32_t>& ids) {
  auto vocab = testkit::bert::test_vocab();
  std::string out;
  for (int32_t id : ids) out += (out.empty() ? "" : " ") + vocab.at(static_cast<size_t>(id));
  return out;
}

TEST(WordPiece, TokenizesAsTheBertTokenizerDoes) {
  WordPieceTokenizer tok = make();
  // The text is a std::string because one input holds a zero byte, which would end a C string; its
  // length of 7 is given for the same reason. "\xff" and "fox" are separate literals since the f
  // would otherwise be read as another hex digit. A word of 100 letters is still split, into "a"
  // and 99 "##a", while 101 letters give [UNK].
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"Hello, World!", "[CLS] hello , world ! [SEP]"},
      {"unwanted running", "[CLS] un ##want ##ed runn ##ing [SEP]"},
      {"Café CAFÉ", "[CLS] cafe cafe [SEP]"},                   // accents stripped, lower-cased
      {"Cafe\xCC\x81", "[CLS] cafe [SEP]"},                     // combining accent
      {"the中国fox", "[CLS] the 中 国 fox [SEP]"},               // CJK characters stand alone
      {"xyz", "[CLS] x ##y ##z [SEP]"},
      {"the\tquick\u00a0brown\nfox", "[CLS] the quick brown fox [SEP]"},
      {std::string("qu\0ick\x07", 7) + " \u200bfox", "[CLS] quick fox [SEP]"},  // control and format chars dropped
      {"b\xE2\x82\xAC the", "[CLS] [UNK] the [SEP]"},           // one unknown piece makes the word unknown
      {std::string(101, 'a') + " fox", "[CLS] [UNK] fox [SEP]"},  // over the per-word limit
      {std::string(100, 'a'), "[CLS] a" + [] { std::string s; for (int i = 0; i < 99; ++i) s += " ##a"; return s; }() + " [SEP]"},
      {"\xff" "fox", "[CLS] fox [SEP]"},                         // invalid UTF-8 is replaced, then cleaned away
      {"", "[CLS] [SEP]"},
      {"  \t ", "[CLS] [SEP]"},
  };
  // The longest case makes 102 tokens, so the limit of 512 cuts none of them.
  for (const auto& c : cases) EXPECT_EQ(pieces(tok, tok.encode(c.text, 512)), c.expected) << c.text;
}

TEST(WordPiece, NormalizerFollowsTheFile) {
  WordPieceTokenizer keep_accents = make(R"({"type":"BertNormalizer","strip_accents":false,"lowercase":true})");
  EXPECT_EQ(keep_accents.normalize("CAFÉ"), "café");
  // With strip_accents left out, accents stay when lowercase is false.
  WordPieceTokenizer cased = make(R"({"type":"BertNormalizer","lowercase":false})");
  EXPECT_EQ(cased.normalize("CAFÉ"), "CAFÉ");
  // Without a normalizer the text passes through unchanged, control characters included.
  WordPieceTokenizer plain = make("null");
  EXPECT_EQ(plain.normalize("CAFÉ\x01"), "CAFÉ\x01");
  EXPECT_EQ(keep_accents.normalize("İ"), "i\xCC\x87");  // full lower case
  // Here the combining dot that lower-casing leaves behind is stripped as an accent.
  EXPECT_EQ(make().normalize("İ"), "i");
  EXPECT_EQ(make().pre_tokenize("a-b $5 (x)"), (std::vector<std::string>{"a", "-", "b", "$", "5", "(", "x", ")"}));
}

TEST(WordPiece, TruncatesKeepingTheSpecialTokens) {
  WordPieceTokenizer tok = make();
  std::string text;
  for (int i = 0; i < 600; ++i) text += "the ";
  // The 600 words would make 602 tokens; the limit counts [CLS] and [SEP], so 510 words remain.
  auto ids = tok.encode(text, 512);
  ASSERT_EQ(ids.size(), 512u);
  EXPECT_EQ(ids.front(), tok.cls_id());
  EXPECT_EQ(ids.back(), tok.sep_id());
  // A word cut in the middle keeps the pieces that fit.
  EXPECT_EQ(pieces(tok, tok.encode("the xyz", 5)), "[CLS] the x ##y [SEP]");
  // A limit of 2 is used up by the special tokens, leaving no room for text.
  EXPECT_EQ(pieces(tok, tok.encode("the", 2)), "[CLS] [SEP]");
}

TEST(WordPiece, RefusesFilesItCannotFollow) {
  auto vocab = testkit::bert::test_vocab();
  // The BPE case also lacks the special tokens, yet the model type must be what is reported. An
  // empty normalizer object is refused, unlike null, which the tests above accept.
  struct Case {
    std::string json;
    const char* expected;
  } cases[] = {
      {"{", "not a JSON object"},
      {R"({"model":{"type":"BPE","vocab":{"a":0}}})", "model type \"BPE\" is not supported"},
      {R"({"model":{"type":"WordPiece","vocab":{"[UNK]":0,"[CLS]":1}}})", "the vocab has no [SEP] token"},
      {testkit::bert::tokenizer_json(vocab, R"({"type":"NFC"})"), "normalizer {\"type\":\"NFC\"} is not supported"},
      {testkit::bert::tokenizer_json(vocab, "{}"), "normalizer {} is not supported"},
      {R"({"model":{"type":"WordPiece","vocab":{"[UNK]":0,"[CLS]":1,"[SEP]":2}},"normalizer":null,"pre_tokenizer":{}})",
       "pre_tokenizer {} is not supported"},
  };
  for (const auto& c : cases) {
    auto tok = WordPieceTokenizer::parse(c.json);
    ASSERT_FALSE(tok.ok());
    EXPECT_NE(tok.error().display().find(c.expected), std::string::npos) << tok.error().display();
  }
}

}  // namespace
}  // namespace quarry::bert
