#include <gtest/gtest.h>

#include "common/log.h"
#include "tessel/server/constraint_json/schema/constraint.h"
#include "test_vocab.h"

namespace tessel::server::constraint_json::schema {
namespace {

struct Fixture {
  std::vector<std::string> vocab = testing::tricky_vocabulary();
  std::shared_ptr<const TokenBytesMap> map = TokenBytesMap::from_pieces(vocab);

  std::unique_ptr<SchemaConstraint> make(const char* schema, bool strict = true) const {
    auto c = SchemaConstraint::create(map, {0}, Json::parse(schema), strict);
    EXPECT_TRUE(c.ok());
    return c.ok() ? std::move(*c) : nullptr;
  }
  uint32_t id(std::string_view piece) const {
    for (size_t i = 0; i < vocab.size(); ++i)
      if (vocab[i] == piece) return static_cast<uint32_t>(i);
    ADD_FAILURE() << "no token " << piece;
    return 0;
  }
  std::vector<std::string> allowed(SchemaConstraint& c) const {
    std::vector<std::string> out;
    auto mask = c.step_mask(vocab.size());
    for (size_t i = 0; i < mask.size(); ++i)
      if (mask[i]) out.push_back(vocab[i]);
    return out;
  }
  bool allows(SchemaConstraint& c, std::string_view piece) const { return c.step_mask(vocab.size())[id(piece)] != 0; }
};

const std::vector<std::string> kEndOnly = {"<|im_end|>"};

TEST(SchemaConstraintTest, FreeWhileThinkingThenMaskedFromTheFirstStep) {
  Fixture f;
  auto c = f.make(R"({"type":"object","properties":{"a":{"type":"integer"}}})");
  c->thinking_flag()->store(true);
  EXPECT_EQ(f.allowed(*c).size(), f.vocab.size());
  c->advance(f.id("{"));
  EXPECT_FALSE(c->engaged()) << "reasoning tokens change nothing";
  c->thinking_flag()->store(false);
  common::LogCapture capture;
  const auto first = f.allowed(*c);
  EXPECT_TRUE(capture.contains(common::LogLevel::Info, "proactively engaging at first step_mask"));
  EXPECT_TRUE(c->engaged());
  for (const auto& piece : first) EXPECT_EQ(piece.front(), '{') << piece;
  EXPECT_FALSE(f.allows(*c, "\n")) << "no white space before the root value";
  EXPECT_TRUE(f.allows(*c, "{\""));
  for (std::string_view piece : {"{\"", "a", "\":", "1", "}"}) {
    EXPECT_TRUE(f.allows(*c, piece)) << piece;
    EXPECT_FALSE(f.allows(*c, "<|im_end|>")) << "no end inside the value, even as string text: " << piece;
    c->advance(f.id(piece));
  }
  EXPECT_TRUE(c->finished());
  EXPECT_EQ(f.allowed(*c), kEndOnly);
}

TEST(SchemaConstraintTest, RootScalarsEndWhereTheValueCan) {
  Fixture f;
  // A root number may go on after its first digit; the end token is offered alongside.
  auto number = f.make(R"({"type":"number"})");
  number->advance(f.id("1"));
  EXPECT_TRUE(number->finished());
  for (std::string_view more : {"0", "12", ".", "e", "3.5", "<|im_end|>"}) EXPECT_TRUE(f.allows(*number, more)) << more;
  EXPECT_FALSE(f.allows(*number, "-"));
  number->advance(f.id("3.5"));  // "13.5"
  EXPECT_TRUE(f.allows(*number, "<|im_end|>"));
  EXPECT_FALSE(f.allows(*number, "."));
  // A number that cannot end yet does not offer the end token.
  auto minus = f.make(R"({"type":"integer"})");
  minus->advance(f.id("-"));
  EXPECT_FALSE(minus->finished());
  EXPECT_FALSE(f.allows(*minus, "<|im_end|>"));
  EXPECT_FALSE(f.allows(*minus, "3.5"));
  // A root string ends at its closing quote.
  auto str = f.make(R"({"type":"string"})");
  for (std::string_view piece : {"\"", "hello", "\""}) str->advance(f.id(piece));
  EXPECT_EQ(f.allowed(*str), kEndOnly);
  // An enum value that is a prefix of another: after 1, both 10 and the end are possible.
  auto one = f.make(R"({"enum":[1,10]})");
  one->advance(f.id("1"));
  EXPECT_TRUE(f.allows(*one, "0"));
  EXPECT_TRUE(f.allows(*one, "<|im_end|>"));
  one->advance(f.id("0"));
  EXPECT_EQ(f.allowed(*one), kEndOnly);
}

TEST(SchemaConstraintTest, EngagementByAdvance) {
  Fixture f;
  common::LogCapture capture;
  // A code fence before the value is discarded; the next mask corrects the output.
  auto fence = f.make(R"({"type":"object"})");
  fence->advance(f.id("```"));
  EXPECT_TRUE(fence->engaged());
  EXPECT_TRUE(capture.contains(common::LogLevel::Info, "non-JSON token discarded, mask will correct"));
  EXPECT_TRUE(f.allows(*fence, "{"));
  EXPECT_FALSE(f.allows(*fence, "{\"")) << "strict: an object without properties has no keys";
  // A token that starts validly feeds from its first non-blank byte.
  auto starter = f.make(R"({"type":"array","items":{"type":"integer"}})");
  starter->advance(f.id(" ["));
  EXPECT_TRUE(capture.contains(common::LogLevel::Info, "first post-think token, valid starter"));
  EXPECT_TRUE(f.allows(*starter, "1]"));
  // A blank token before the root value is refused by the grammar and ends the output.
  auto blank = f.make(R"({"type":"object"})");
  blank->advance(f.id("  "));
  EXPECT_TRUE(capture.contains(common::LogLevel::Info, "engaging (scalar root, whitespace token)"));
  EXPECT_TRUE(capture.contains(common::LogLevel::Warn, "SchemaConstraint: grammar rejected byte; forcing terminal"));
  EXPECT_TRUE(blank->finished());
  EXPECT_EQ(f.allowed(*blank), kEndOnly);
  // End tokens never engage or change anything.
  auto eos = f.make(R"({"type":"object"})", /*strict=*/false);
  eos->advance(0);
  EXPECT_FALSE(eos->engaged());
  eos->advance(f.id("{\""));
  eos->advance(0);
  EXPECT_TRUE(f.allows(*eos, "a"));
}

// Near a string's length bounds every token is measured: one that would run past the maximum is
// masked, and below the minimum only tokens that reach it may close the string.
TEST(SchemaConstraintTest, TokensHoldAStringsLengthBounds) {
  Fixture f;
  auto longest = f.make(R"({"type":"string","maxLength":3})", false);
  for (std::string_view piece : {"\"", "ab"}) longest->advance(f.id(piece));
  for (std::string_view piece : {"a", "x", "\"", "\\n", "\xE2\x80\x94", "\\ud83d"})
    EXPECT_TRUE(f.allows(*longest, piece)) << piece;
  for (std::string_view piece : {"ab", "hello", " world", "e9", "00\""}) EXPECT_FALSE(f.allows(*longest, piece)) << piece;
  longest->advance(f.id("x"));
  EXPECT_EQ(f.allowed(*longest), std::vector<std::string>{"\""});

  auto shortest = f.make(R"({"type":"string","minLength":3})", false);
  for (std::string_view piece : {"\"", "a"}) shortest->advance(f.id(piece));
  EXPECT_FALSE(f.allows(*shortest, "\""));
  EXPECT_TRUE(f.allows(*shortest, "00\""));
  EXPECT_TRUE(f.allows(*shortest, "hello"));
}

TEST(SchemaConstraintTest, StrictSchemaWithPatternIsRefused) {
  Fixture f;
  auto c = SchemaConstraint::create(f.map, {0}, Json::parse(R"({"type":"string","pattern":"^a"})"), true);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind, SchemaError::Kind::Unsupported);
  EXPECT_EQ(c.error().keyword, "pattern");
}

TEST(SchemaConstraintTest, DebugDescriptionAndMaskDiagnostics) {
  Fixture f;
  auto c = f.make(R"({"type":"string"})");
  EXPECT_EQ(c->debug(), "SchemaConstraint { done: false, eos_ids: [0], vocab_size: " + std::to_string(f.vocab.size()) +
                            ", engage_policy: Immediate }");
  c->advance(f.id("\""));
  common::LogLevel before = common::min_log_level();
  common::set_min_log_level(common::LogLevel::Debug);
  common::LogCapture capture;
  c->step_mask(f.vocab.size());
  common::set_min_log_level(before);
  auto events = capture.find("SchemaConstraint::step_mask result");
  ASSERT_EQ(events.size(), 1u);
  // Inside a string, every "<"-led token fits; the first five ids are listed.
  EXPECT_EQ(*events[0].field("byte60_allowed"), "true");
  EXPECT_EQ(*events[0].field("byte60_examples"), "[" + std::to_string(f.id("<tool>")) + "]");
}

}  // namespace
}  // namespace tessel::server::constraint_json::schema
