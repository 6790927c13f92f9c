// SentencePiece-style BPE (space marker, byte fallback, unknown token, Fuse/Strip decoders).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tessel/tokenizer/tokenizer.h"

namespace tessel::tokenizer {
namespace {

using Ids = std::vector<uint32_t>;

// Builds a tokenizer description whose two merges run in order: "h" + "i" gives 5, then the marker
// + "hi" gives 6. Decoding relies on step order: byte tokens must become characters before Fuse
// joins the pieces into one string.
nlohmann::json spm_fixture(bool with_strip) {
  nlohmann::json vocab = {{"<unk>", 0}, {"<s>", 1}, {"\xE2\x96\x81", 2}, {"h", 3}, {"i", 4},
                          {"hi", 5},    {"\xE2\x96\x81hi", 6}};
  // Byte b gets id 10 + b, clear of the word ids 0 to 6, so 0xC3 is 205 and 0xA9 is 179. Names
  // need two uppercase hex digits, as in "<0x0A>".
  for (int b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    vocab[name] = 10 + b;
  }
  nlohmann::json decoders = {
      {{"type", "Replace"}, {"pattern", {{"String", "\xE2\x96\x81"}}}, {"content", " "}},
      {{"type", "ByteFallback"}},
      {{"type", "Fuse"}}};
  // Strip comes after Fuse so that it sees the whole text once; ahead of it, each piece would lose
  // its own leading space.
  if (with_strip) decoders.push_back({{"type", "Strip"}, {"content", " "}, {"start", 1}, {"stop", 0}});
  return {
      {"normalizer",
       {{"type", "Sequence"},
        {"normalizers",
         {{{"type", "Prepend"}, {"prepend", "\xE2\x96\x81"}},
          {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "\xE2\x96\x81"}}}}}},
      {"pre_tokenizer", nullptr},
      {"model",
       {{"type", "BPE"}, {"vocab", vocab}, {"merges", nlohmann::json::array({nlohmann::json::array({"h", "i"}), nlohmann::json::array({"\xE2\x96\x81", "hi"})})},
        {"unk_token", "<unk>"}, {"byte_fallback", true}, {"fuse_unk", true}}},
      {"decoder", {{"type", "Sequence"}, {"decoders", decoders}}},
      {"added_tokens", {{{"id", 1}, {"content", "<s>"}, {"special", true}}}},
  };
}

TEST(SpmTest, SpaceMarkerMergesAndByteFallback) {
  auto tok = Tokenizer::from_json(spm_fixture(true));
  ASSERT_TRUE(tok.ok()) << tok.error().message;
  struct Case {
    const char* text;
    Ids ids;
  } cases[] = {
      {"hi hi", {6, 6}},
      {"hi\xC3\xA9", {6, 10 + 0xC3, 10 + 0xA9}},  // é is not in the vocabulary: its two bytes
      {"<s>hi", {1, 6}},                           // the added token is cut out before normalising
      {"", {}},
  };
  // "hi hi" is normalised to marker, "hi", marker, "hi", which merges to 6, 6. Empty input gets no
  // prepended marker, hence no ids.
  for (const auto& c : cases) EXPECT_EQ(*(*tok)->encode(c.text), c.ids) << c.text;
  EXPECT_EQ(*(*tok)->decode(Ids{6, 6, 10 + 0xC3, 10 + 0xA9}, false), "hi hi\xC3\xA9");
  // A lone byte that is no character reads as U+FFFD, one per byte.
  EXPECT_EQ(*(*tok)->decode(Ids{6, 10 + 0xC3}, false), "hi\xEF\xBF\xBD");
}

TEST(SpmTest, StripOnlyTakesTheFirstSpace) {
  auto strip = Tokenizer::from_json(spm_fixture(true));
  auto keep = Tokenizer::from_json(spm_fixture(false));
  ASSERT_TRUE(strip.ok() && keep.ok());
  EXPECT_EQ(*(*strip)->decode(Ids{6, 6}, false), "hi hi");
  // Without Strip, the space from the marker prepended at encoding stays at the front.
  EXPECT_EQ(*(*keep)->decode(Ids{6, 6}, false), " hi hi");
}

TEST(SpmTest, UnknownCharactersFuseWithoutByteTokens) {
  auto doc = spm_fixture(true);
  // The byte tokens stay in the vocabulary; this flag alone stops their use, so both unknown
  // characters fall to "<unk>" and fuse_unk collapses them into a single 0.
  doc["model"]["byte_fallback"] = false;
  auto tok = Tokenizer::from_json(doc);
  ASSERT_TRUE(tok.ok());
  EXPECT_EQ(*(*tok)->encode("hi\xC3\xA9\xC3\xA9"), (Ids{6, 0}));
}

}  // namespace
}  // namespace tessel::tokenizer

namespace tessel::tokenizer {
namespace {

TEST(SpmTest, MetaspacePrependsOnlyAtTheStartWhenAskedTo) {
  // The literal for id 2 is split before "a" because a hex escape would otherwise take that letter
  // as another digit.
  nlohmann::json doc = {
      {"pre_tokenizer", {{"type", "Metaspace"}, {"replacement", "\xE2\x96\x81"}, {"prepend_scheme", "first"}, {"split", false}}},
      {"model",
       {{"type", "BPE"},
        {"vocab", {{"\xE2\x96\x81", 0}, {"a", 1}, {"\xE2\x96\x81" "a", 2}, {"<s>", 3}}},
        {"merges", nlohmann::json::array({nlohmann::json::array({"\xE2\x96\x81", "a"})})}}},
      {"decoder", {{"type", "Metaspace"}, {"replacement", "\xE2\x96\x81"}, {"prepend_scheme", "first"}}},
      {"added_tokens", {{{"id", 3}, {"content", "<s>"}, {"special", true}}}},
  };
  auto tok = Tokenizer::from_json(doc);
  ASSERT_TRUE(tok.ok()) << tok.error().message;
  EXPECT_EQ(*(*tok)->encode("a a"), (std::vector<uint32_t>{2, 2}));
  // Here "a" follows an added token rather than opening the input, so it gets no marker and stays
  // 1 instead of merging to 2.
  EXPECT_EQ(*(*tok)->encode("<s>a"), (std::vector<uint32_t>{3, 1}));
  EXPECT_EQ(*(*tok)->decode(std::vector<uint32_t>{2, 2}, false), "a a");
}

}  // namespace
}  // namespace tessel::tokenizer
