// Streaming the published tokenizers' ids for text full of multi-byte characters.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tessel/server/detokenizer/detokenizer.h"
#include "testkit/real_tokenizers.h"
#include "testkit/required_check.h"
#include "testkit/temp_dir.h"

namespace tessel::server {
namespace {

// Encodes one text of multi-byte characters with each of two real tokenizers, feeds the ids one by
// one to a StreamingDetokenizer, and requires the joined pieces to equal the text byte for byte.
// The kind detected from tokenizer.json is checked as well, but the detokenizer is built from the
// expected kind.
TEST(RealDetokenizerTest, StreamsExactlyTheOneShotText) {
  struct Case {
    const char* name;
    TokenizerKind kind;
  } cases[] = {{"qwen3", TokenizerKind::ByteLevel}, {"gemma3", TokenizerKind::SpmNoStrip}};
  // The family emoji near the end joins three four-byte characters with two three-byte joiners, 18
  // bytes in all.
  const std::string text =
      "Caf\xC3\xA9 \xF0\x9F\x98\x80\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD \xE6\x88\x91\xE7\x88\xB1\xE8\x87\xAA\xE7\x84\xB6 "
      "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 \xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 done.";
  for (const auto& c : cases) {
    auto dir = testkit::real_tokenizer_dir(c.name);
    if (!dir) TESTKIT_SKIP_OR_FAIL(testkit::kRealTokenizerMissing);
    auto doc = nlohmann::json::parse(testkit::read_file(*dir / "tokenizer.json"));
    EXPECT_EQ(tokenizer_kind_from_tokenizer_json(doc), c.kind) << c.name;
    auto tok = tokenizer::Tokenizer::from_json(doc);
    ASSERT_TRUE(tok.ok()) << tok.error().message;
    auto ids = (*tok)->encode(text);
    ASSERT_TRUE(ids.ok());
    StreamingDetokenizer d(c.kind);
    std::string streamed;
    for (uint32_t id : *ids) {
      std::string piece = *d.step(**tok, id);
      // These bytes are U+FFFD, which the text does not contain.
      EXPECT_EQ(piece.find("\xEF\xBF\xBD"), std::string::npos) << c.name << ": half a character was sent";
      streamed += piece;
    }
    // Text held back after the last id comes out here, so the comparison waits for it.
    streamed += *d.finalize(**tok);
    EXPECT_EQ(streamed, text) << c.name;
  }
}

}  // namespace
}  // namespace tessel::server
