// Byte-level BPE on small hand-made tokenizer.json files.

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "tessel/tokenizer/tokenizer.h"

namespace tessel::tokenizer {
namespace {

using Ids = std::vector<uint32_t>;

// Vocabulary of single bytes-as-characters plus a few merges; ids follow insertion order.
nlohmann::json byte_level_fixture() {
  nlohmann::json vocab = nlohmann::json::object();
  for (const char* t : {"a", "b", "c", "Ġ", "ab", "bc", "abc", "Ġa", "aa", "!", "Ã", "©"}) {
    // The size is read before the insertion that enlarges the object, so "a" gets 0 and "©" gets
    // 11.
    uint32_t id = static_cast<uint32_t>(vocab.size());
    vocab[t] = id;
  }
  return {
      {"normalizer", {{"type", "NFC"}}},
      {"pre_tokenizer",
       {{"type", "Sequence"},
        {"pretokenizers",
         {{{"type", "Split"}, {"pattern", {{"Regex", " ?\\p{L}+|\\s+|[^\\s\\p{L}]+"}}}, {"behavior", "Isolated"}},
          {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", false}}}}}},
      {"model",
       {{"type", "BPE"},
        {"vocab", vocab},
        // "b c" outranks "a b", so "abc" becomes a + bc and then never abc through ab.
        {"merges", {"b c", "a b", "a bc", "Ġ a", "a a"}}}},
      {"decoder", {{"type", "ByteLevel"}}},
      {"added_tokens",
       {{{"id", 100}, {"content", "<|x|>"}, {"special", true}},
        {{"id", 101}, {"content", "<|x|>yz"}, {"special", false}, {"normalized", false}},
        // Matched after NFC, so the decomposed form finds it too.
        {{"id", 103}, {"content", "\xC3\x85"}, {"special", false}, {"normalized", true}},
        {{"id", 102}, {"content", "<s>"}, {"special", true}, {"lstrip", true}, {"rstrip", true}}}},
  };
}

// Records a failure and returns null if loading fails, so each test must assert the pointer before
// using it.
std::shared_ptr<const Tokenizer> load(const nlohmann::json& doc) {
  auto t = Tokenizer::from_json(doc);
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().message);
  return t.ok() ? *t : nullptr;
}

// Each expected list follows from the ranks in the fixture. For "a abc" the split gives "a" and "
// abc"; in the second piece "b c" merges first, then "a bc", which leaves "Ġ" and "abc", ids 3 and
// 6.
TEST(BpeTest, MergesApplyByRankLeftmostFirst) {
  auto tok = load(byte_level_fixture());
  ASSERT_TRUE(tok);
  struct Case {
    const char* text;
    Ids ids;
  } cases[] = {
      {"abc", {6}},           // b c (rank 0), then a bc (rank 2)
      {"ab", {4}},
      {"aaa", {8, 0}},        // the leftmost pair merges first
      {"aaaa", {8, 8}},
      {"a abc", {0, 3, 6}},   // "a bc" outranks "Ġ a"; nothing joins across pieces
      {"\xC3\xA9", {10, 11}}, // é as two byte-level characters
      {"e\xCC\x81", {10, 11}}, // decomposed é is composed first
  };
  for (const auto& c : cases) {
    auto ids = tok->encode(c.text);
    ASSERT_TRUE(ids.ok()) << c.text;
    EXPECT_EQ(*ids, c.ids) << c.text;
  }
}

TEST(BpeTest, AddedTokensLongestMatchAndStripping) {
  auto tok = load(byte_level_fixture());
  ASSERT_TRUE(tok);
  // Both "<|x|>" and "<|x|>yz" match at offset 2, and the longer one must win. In the next check
  // "yz" is absent, so the shorter one applies.
  EXPECT_EQ(*tok->encode("ab<|x|>yzab"), (Ids{4, 101, 4}));
  EXPECT_EQ(*tok->encode("ab<|x|>ab"), (Ids{4, 100, 4}));
  // lstrip and rstrip absorb the spaces around the token.
  EXPECT_EQ(*tok->encode("ab  <s>  ab"), (Ids{4, 102, 4}));
  // Id 100 is marked special, so it disappears when special tokens are skipped and shows its
  // content otherwise.
  EXPECT_EQ(*tok->decode(Ids{4, 100, 4}, true), "abab");
  EXPECT_EQ(*tok->decode(Ids{4, 100, 4}, false), "ab<|x|>ab");
  // The vocabulary has 12 entries. The four added ids, 100 to 103, are not among them, which makes
  // 16.
  EXPECT_EQ(tok->vocab_size(false), 12u);
  EXPECT_EQ(tok->vocab_size(true), 16u);
  // The input holds "A" and a combining ring. NFC joins them into the two bytes the fixture gives
  // for id 103, so the token is found only after normalisation.
  EXPECT_EQ(*tok->encode("abA\xCC\x8A"), (Ids{4, 103}));
}

TEST(BpeTest, DecodeRepairsBrokenBytes) {
  auto tok = load(byte_level_fixture());
  ASSERT_TRUE(tok);
  // Id 10 stands for the byte C3, which is not valid UTF-8 alone, so U+FFFD takes its place.
  // Together with id 11, the byte A9, it forms a whole character.
  EXPECT_EQ(*tok->decode(Ids{10}, false), "\xEF\xBF\xBD");  // lone lead byte of é
  EXPECT_EQ(*tok->decode(Ids{10, 11}, false), "\xC3\xA9");
  EXPECT_EQ(*tok->decode(Ids{9999}, false), "");            // unknown ids are skipped
}

TEST(BpeTest, LongInputsStayFast) {
  auto tok = load(byte_level_fixture());
  ASSERT_TRUE(tok);
  // The letters form a single piece, the costly case for merging: 200000 times "a" must pair up
  // into 100000 times "aa". No time is asserted, so a slow merge shows only in the length of the
  // run.
  std::string text(200000, 'a');
  auto ids = tok->encode(text);
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(ids->size(), 100000u);
}

TEST(BpeTest, MalformedFilesFailWithAReason) {
  auto doc = byte_level_fixture();
  // "zz" is not in the vocabulary, so the merge cannot be resolved. The message has to quote the
  // merge so that a user can find it in the file.
  doc["model"]["merges"].push_back("a zz");
  auto bad_merge = Tokenizer::from_json(doc);
  ASSERT_FALSE(bad_merge.ok());
  EXPECT_NE(bad_merge.error().message.find("a zz"), std::string::npos);

  auto bad_regex = byte_level_fixture();
  // An unclosed group fails in Regex::compile, and the error has to travel up through Split and
  // Sequence to the loader.
  bad_regex["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"] = "(";
  EXPECT_FALSE(Tokenizer::from_json(bad_regex).ok());
  EXPECT_FALSE(Tokenizer::from_json_text("{not json").ok());
}

TEST(BpeTest, ABacktrackingPatternGivesUpInsteadOfStalling) {
  // Without a retry limit this search takes about 2^60 steps.
  auto tok = Tokenizer::from_json_text(
      R"({"model":{"type":"BPE","vocab":{"a":0,"[UNK]":1},"merges":[],"unk_token":"[UNK]"},)"
      R"("pre_tokenizer":{"type":"Split","pattern":{"Regex":"(a|aa)+c"},"behavior":"Isolated"}})");
  ASSERT_TRUE(tok.ok()) << tok.error().message;
  // Sixty letters without a "c" can be divided into "a" and "aa" in a vast number of ways, none of
  // which matches.
  auto ids = (*tok)->encode(std::string(60, 'a'));
  ASSERT_TRUE(ids.ok());
  // A search that gives up reports no match, so the text stays one piece. With no merges in the
  // model, that piece becomes sixty times id 0.
  EXPECT_EQ(*ids, Ids(60, 0));
}

// Whole messages are compared, so rewording one in the loader means changing it here too. The
// numeric cases sit at or beyond the limits: 4294967295 fits a uint32_t but is above the permitted
// vocab id, while 4294967296 is 2^32 and no longer fits, so it must be refused and not wrap to 0.
TEST(BpeTest, FieldsOfTheWrongTypeAreNamed) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"model":{"type":0}})", "model: \"type\" must be a string"},
      {R"({"model":{"vocab":{"a":0},"byte_fallback":"yes"}})", "model: \"byte_fallback\" must be true or false"},
      {R"({"model":{"vocab":{"a":4294967295}}})", "model: vocab id of \"a\" is above 16777215"},
      {R"({"model":{"vocab":{"a":0}},"decoder":{"type":"Strip","start":1e20}})",
       "decoder Strip: \"start\" must be a non-negative integer"},
      {R"({"model":{"vocab":{"a":0}},"decoder":{"type":"Strip","stop":-1}})",
       "decoder Strip: \"stop\" must be a non-negative integer"},
      {R"({"model":{"vocab":{"a":0}},"decoder":{"type":"Replace","pattern":{"String":"a"},"content":[]}})",
       "decoder Replace: \"content\" must be a string"},
      {R"({"model":{"vocab":{"a":0}},"normalizer":{"type":"Strip","strip_left":1}})",
       "normalizer Strip: \"strip_left\" must be true or false"},
      {R"({"model":{"vocab":{"a":0}},"pre_tokenizer":{"type":"ByteLevel","use_regex":"no"}})",
       "pre_tokenizer ByteLevel: \"use_regex\" must be true or false"},
      {R"({"model":{"vocab":{"a":0}},"added_tokens":[{"id":1,"content":"x","special":"yes"}]})",
       "added_tokens: \"special\" must be true or false"},
      {R"({"model":{"vocab":{"a":0}},"added_tokens":[{"id":4294967296,"content":"x"}]})",
       "added_tokens: each entry needs \"id\" and \"content\""},
  };
  for (const auto& c : cases) {
    auto tok = Tokenizer::from_json_text(c.text);
    ASSERT_FALSE(tok.ok()) << c.text;
    EXPECT_EQ(tok.error().message, c.message) << c.text;
  }
}

}  // namespace
}  // namespace tessel::tokenizer


namespace tessel::tokenizer {
namespace {

// One tokenizer is shared by four threads without a lock, which holds only while encode keeps its
// working state in local variables.
TEST(BpeTest, ConcurrentEncodesAgree) {
  auto tok = load(byte_level_fixture());
  ASSERT_TRUE(tok);
  std::string text;
  // Mixes words and runs of different lengths: i = 3 adds "aa ab aaa", i = 4 adds "abc aaaa".
  for (int i = 0; i < 2000; ++i) text += (i % 3 ? "abc " : "aa ab ") + std::string(i % 5, 'a');
  auto expected = *tok->encode(text);
  std::vector<std::thread> threads;
  // Sized before the threads start, so the vector never reallocates while they write, and each
  // thread has a slot to itself.
  std::vector<std::vector<uint32_t>> results(4);
  // t is captured by value because the loop goes on changing it while the threads run.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { results[t] = *tok->encode(text); });
  // All threads must have finished before their results are read.
  for (auto& th : threads) th.join();
  for (const auto& r : results) EXPECT_EQ(r, expected);
}

}  // namespace
}  // namespace tessel::tokenizer
