/*
 * Tests decoder recognition and streaming with small tokenizers built in memory. A decoder
 * description is placed in a tokenizer document, load turns that into a tokenizer, and ids are
 * then stepped through a detokenizer one at a time. The detokenizer's kind is passed in by hand
 * and need not match the decoder, which lets the tests vary the two separately.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tessel/server/detokenizer/detokenizer.h"

namespace tessel::server {
namespace {

using tokenizer::Tokenizer;

const char* kMarker = "\xE2\x96\x81";

nlohmann::json replace_marker() {
  return {{"type", "Replace"}, {"pattern", {{"String", kMarker}}}, {"content", " "}};
}

// A SentencePiece-style vocabulary: ids 0..255 are byte tokens, then a few pieces.
nlohmann::json spm_tokenizer(nlohmann::json decoder) {
  nlohmann::json vocab = nlohmann::json::object();
  // Names run from <0x00> to <0xFF> and each id equals its byte, so tests can pass 0xC3 directly
  // as an id.
  for (int b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    vocab[name] = b;
  }
  vocab[std::string(kMarker) + "Hello"] = 256;
  vocab[std::string(kMarker) + "world"] = 257;
  vocab["a"] = 258;
  vocab["b"] = 259;
  vocab["c"] = 260;
  // The special token has id 300, clear of the vocabulary, which ends at 260.
  return {{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", nlohmann::json::array()}, {"byte_fallback", true}}},
          {"decoder", decoder},
          {"added_tokens", {{{"id", 300}, {"content", "<eos>"}, {"special", true}}}}};
}

nlohmann::json spm_decoder(bool strip) {
  nlohmann::json steps = {replace_marker(), {{"type", "ByteFallback"}}, {{"type", "Fuse"}}};
  // The Strip step is the only difference between the two decoder families.
  if (strip) steps.push_back({{"type", "Strip"}, {"content", " "}, {"start", 1}, {"stop", 0}});
  return {{"type", "Sequence"}, {"decoders", steps}};
}

std::shared_ptr<const Tokenizer> load(const nlohmann::json& doc) {
  auto t = Tokenizer::from_json(doc);
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().message);
  return *t;
}

TEST(TokenizerKindTest, RecognisesDecoderFamilies) {
  auto with_steps = [](std::vector<nlohmann::json> steps) {
    return nlohmann::json{{"decoder", {{"type", "Sequence"}, {"decoders", steps}}}};
  };
  // Differs from replace_marker only in its pattern, so a Replace step of the wrong text is shown
  // not to be enough.
  nlohmann::json other_replace = {{"type", "Replace"}, {"pattern", {{"String", "_"}}}, {"content", " "}};
  nlohmann::json fallback = {{"type", "ByteFallback"}}, fuse = {{"type", "Fuse"}}, strip = {{"type", "Strip"}};
  struct Case {
    nlohmann::json doc;
    TokenizerKind kind;
  } cases[] = {
      {spm_tokenizer(spm_decoder(true)), TokenizerKind::SpmStrip},
      {spm_tokenizer(spm_decoder(false)), TokenizerKind::SpmNoStrip},
      {{{"decoder", {{"type", "ByteLevel"}}}}, TokenizerKind::ByteLevel},
      {nlohmann::json::object(), TokenizerKind::Other},
      {with_steps({}), TokenizerKind::Other},
      {with_steps({other_replace, fallback, fuse, strip}), TokenizerKind::Other},
      {with_steps({replace_marker(), fallback, fuse, strip, fuse}), TokenizerKind::Other},
      {with_steps({replace_marker(), fuse, fallback}), TokenizerKind::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenizer_kind_from_tokenizer_json(c.doc), c.kind) << c.doc.dump();
}

TEST(StreamingDetokenizerTest, HoldsSplitCharactersUntilWhole) {
  auto tok = load(spm_tokenizer(spm_decoder(false)));
  StreamingDetokenizer d(TokenizerKind::SpmNoStrip);
  EXPECT_EQ(*d.step(*tok, 258), "a");
  EXPECT_EQ(*d.step(*tok, 0xC3), "");  // first byte of é
  EXPECT_EQ(*d.step(*tok, 0xA9), "\xC3\xA9");
  EXPECT_EQ(*d.step(*tok, 258), "a");  // ends the run of byte tokens
  EXPECT_EQ(*d.step(*tok, 0xE2), "");  // € cut short by the end of generation
  EXPECT_EQ(*d.step(*tok, 0x82), "");
  // The two bytes of the unfinished character come out as one U+FFFD each.
  EXPECT_EQ(*d.finalize(*tok), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // The first call has already made this text the base, so a second finds nothing to add.
  EXPECT_EQ(*d.finalize(*tok), "");
}

TEST(StreamingDetokenizerTest, FirstSpaceRuleOnlyForStrippingSpm) {
  struct Case {
    TokenizerKind kind;
    // False in all the cases, so the decoder itself leaves the space in front of Hello and any
    // difference comes from the kind alone.
    bool strip_decoder;
    const char* first;
  } cases[] = {
      {TokenizerKind::SpmStrip, false, "Hello"},
      {TokenizerKind::SpmNoStrip, false, " Hello"},
      {TokenizerKind::ByteLevel, false, " Hello"},
      {TokenizerKind::Other, false, " Hello"},
  };
  for (const auto& c : cases) {
    auto tok = load(spm_tokenizer(spm_decoder(c.strip_decoder)));
    StreamingDetokenizer d(c.kind);
    EXPECT_EQ(*d.step(*tok, 300), "");  // a special token adds nothing and keeps the rule waiting
    EXPECT_TRUE(d.first_pending());
    EXPECT_EQ(*d.step(*tok, 256), c.first);
    EXPECT_FALSE(d.first_pending());
    // Only the first piece that has text can lose its space; this later one keeps it for each
    // kind.
    EXPECT_EQ(*d.step(*tok, 257), " world");
  }
}

TEST(StreamingDetokenizerTest, RewrittenTextIsNotSentAgain) {
  // Once "b" follows "a" the decoder turns "ab" into "X": that step sends nothing.
  nlohmann::json decoder = {{"type", "Sequence"},
                            {"decoders",
                             {{{"type", "Fuse"}},
                              {{"type", "Replace"}, {"pattern", {{"String", "ab"}}}, {"content", "X"}}}}};
  auto tok = load(spm_tokenizer(decoder));
  StreamingDetokenizer d(TokenizerKind::Other);
  EXPECT_EQ(*d.step(*tok, 258), "a");
  // The decoded text goes from "a" to "X", which does not begin with "a", so there is no addition
  // to send.
  EXPECT_EQ(*d.step(*tok, 259), "");
  EXPECT_EQ(d.decoded(), "X");
  // "X" was taken as the new base although it was never sent, so "Xc" adds just "c".
  EXPECT_EQ(*d.step(*tok, 260), "c");
  EXPECT_EQ(*d.finalize(*tok), "");
}

TEST(StreamingDetokenizerTest, ChunksConcatenateToTheOneShotDecode) {
  auto tok = load(spm_tokenizer(spm_decoder(false)));
  // Characters of one, two, three and four bytes, so a piece is held back for up to three steps.
  std::string text = "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80!";
  std::vector<uint32_t> ids;
  // Read as unsigned, since a negative char would turn into a huge id instead of a byte from 0 to
  // 255.
  for (unsigned char c : text) ids.push_back(c);
  StreamingDetokenizer d(TokenizerKind::SpmNoStrip);
  std::string streamed;
  for (uint32_t id : ids) {
    std::string piece = *d.step(*tok, id);
    // No character in the text starts with the byte 0xEF, so a piece that does can only be a
    // replacement character. Empty pieces pass, as find then gives npos.
    EXPECT_NE(piece.find('\xEF'), 0u) << "a replacement character was sent";
    streamed += piece;
  }
  streamed += *d.finalize(*tok);
  EXPECT_EQ(streamed, text);
}

}  // namespace
}  // namespace tessel::server
