#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "tessel/audio/test_support/whisper_folder.h"
#include "tessel/audio/whisper_tokenizer.h"
#include "testkit/temp_dir.h"

namespace tessel::audio {
namespace {

TEST(LanguageToken, TableAndFallbackToEnglish) {
  struct Case {
    const char* code;
    uint32_t id;
  };
  // "haw" comes before "ha" in the table, so a prefix match would give "ha" the id 50352 instead
  // of 50354. The wrong-case and unknown codes all fall back to 50259.
  const Case cases[] = {{"en", 50259}, {"zh", 50260}, {"de", 50261}, {"cs", 50283}, {"ro", 50284}, {"br", 50309},
                        {"am", 50334}, {"haw", 50352}, {"jw", 50356}, {"yue", 50358}, {"EN", 50259}, {"De", 50259},
                        {"", 50259},   {"auto", 50259}, {"xx", 50259}, {"english", 50259}, {"ha", 50354}};
  for (const Case& c : cases) EXPECT_EQ(language_token(c.code), c.id) << c.code;
  const auto codes = whisper_language_codes();
  ASSERT_EQ(codes.size(), 100u);
  // Lookup stops at the first match, so a repeated code would leave its second position
  // unreachable.
  std::set<std::string_view> unique(codes.begin(), codes.end());
  EXPECT_EQ(unique.size(), 100u);
  for (std::string_view code : codes) EXPECT_TRUE(code.size() == 2 || code.size() == 3) << code;
}

TEST(SuppressTokens, EveryEncodingFailingLeavesTheFixedIds) {
  const auto ids = suppress_tokens_with([](std::string_view) -> TokenizerResult<std::vector<uint32_t>> {
    return common::fail(TokenizerError{TokenizerError::Kind::Encode, "no"});
  });
  // The order is ascending by id, not the order of insertion, which puts transcribe (50360) before
  // translate (50359).
  EXPECT_EQ(ids, (std::vector<uint32_t>{50258, 50359, 50360, 50363}));
}

TEST(SuppressTokens, MultiTokenCandidatesCountOnlyForMusicSigns) {
  // Every text encodes to one id per byte, starting at the first byte's value.
  const auto ids = suppress_tokens_with([](std::string_view text) -> TokenizerResult<std::vector<uint32_t>> {
    std::vector<uint32_t> out;
    for (unsigned char c : text) out.push_back(c);
    return out;
  });
  // The space comes from " -" and " '", whose first byte is 32. The hyphen is absent: "--" gives
  // two ids and " -" counts only by its first.
  std::set<uint32_t> want = {' ', 50258, 50359, 50360, 50363};
  for (char c : std::string("\"#()*+/:;<=>@[\\]^_`{|}~")) want.insert(uint8_t(c));
  want.insert(0xE2);  // the music signs; the CJK brackets (multi-byte too) contribute nothing
  EXPECT_EQ(ids, std::vector<uint32_t>(want.begin(), want.end()));
}

// The folder is shared by the whole suite, so tests here must only read it; a test that changed it
// would affect those that run after it.
class WhisperTokenizerFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testkit::TempDir();
    test_support::write_whisper_tokenizer(dir->path());
  }
  static void TearDownTestSuite() { delete dir; }
  static testkit::TempDir* dir;
};
testkit::TempDir* WhisperTokenizerFiles::dir = nullptr;

TEST_F(WhisperTokenizerFiles, EncodeAddsNoSpecialsAndDecodeDropsThem) {
  auto tok = WhisperTokenizer::from_path(dir->path());
  ASSERT_TRUE(tok.ok()) << tok.error().display();
  auto hello = (*tok)->encode("hello");
  ASSERT_TRUE(hello.ok());
  ASSERT_FALSE(hello->empty());
  EXPECT_NE(hello->front(), 50258u);
  EXPECT_NE(hello->back(), 50257u);
  auto ids = (*tok)->encode(" The quick brown fox, 42!");
  ASSERT_TRUE(ids.ok());
  for (uint32_t id : *ids) EXPECT_LE(id, 50256u);
  // The leading space has to survive the round trip, as it marks a word boundary where pieces of
  // text are joined.
  EXPECT_EQ(*(*tok)->decode(*ids), " The quick brown fox, 42!");

  // Control ids on both sides of the text, and a timestamp (50400) at the end, must not change
  // what is decoded.
  std::vector<uint32_t> mixed = {50258, 50259, 50360};
  mixed.insert(mixed.end(), ids->begin(), ids->end());
  mixed.push_back(50257);
  mixed.push_back(50400);
  EXPECT_EQ(*(*tok)->decode(mixed), *(*tok)->decode(*ids));
  // Nothing is left after filtering here, and that must give an empty string rather than an error.
  EXPECT_EQ(*(*tok)->decode(std::vector<uint32_t>{50257, 50258, 50364, 51000}), "");
  EXPECT_EQ(*(*tok)->decode(std::vector<uint32_t>{}), "");
}

TEST_F(WhisperTokenizerFiles, SuppressListOfTheRealVocabulary) {
  auto tok = WhisperTokenizer::from_path(dir->path());
  ASSERT_TRUE(tok.ok());
  const std::vector<uint32_t> ids = (*tok)->suppress_tokens();
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  // Equal ids are neighbours in a sorted list, so finding no equal pair proves there are no
  // duplicates. The binary searches below rely on the same order.
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  for (uint32_t fixed : {50258u, 50359u, 50360u, 50363u}) EXPECT_TRUE(std::binary_search(ids.begin(), ids.end(), fixed));
  // Single-character punctuation is a token of its own in this vocabulary, " -" and " '" lead.
  for (const char* text : {"\"", "#", "(", "@", "~", " -", " '", " ("}) {
    auto e = (*tok)->encode(text);
    ASSERT_TRUE(e.ok());
    // Only the first id is looked up, since that is all the list takes from " -" and " '" if they
    // encode to several.
    EXPECT_TRUE(std::binary_search(ids.begin(), ids.end(), e->front())) << text;
  }
  // Letters and digits are speech.
  for (const char* text : {"a", " the", "7"}) EXPECT_FALSE(std::binary_search(ids.begin(), ids.end(), (*(*tok)->encode(text))[0]));
}

// The directory has no tokenizer.json, so loading must fail and name the full path.
TEST(WhisperTokenizer, LoadErrorNamesTheFile) {
  testkit::TempDir dir;
  auto tok = WhisperTokenizer::from_path(dir.path());
  ASSERT_FALSE(tok.ok());
  EXPECT_EQ(tok.error().kind, TokenizerError::Kind::Load);
  const std::string prefix = "tokenizer load error: " + (dir.path() / "tokenizer.json").string() + ": ";
  // A search limited to position 0 makes this a starts-with test; the rest is the inner
  // tokenizer's own wording and is left open.
  EXPECT_EQ(tok.error().display().rfind(prefix, 0), 0u) << tok.error().display();
  EXPECT_EQ(TokenizerError({TokenizerError::Kind::Decode, "bad \"id\""}).debug(), "Decode(\"bad \\\"id\\\"\")");
  EXPECT_EQ(whisper_task_name(WhisperTask::Translate), "Translate");
}

}  // namespace
}  // namespace tessel::audio
