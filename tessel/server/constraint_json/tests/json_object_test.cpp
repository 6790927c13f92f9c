/*
 * Checks the plain JSON grammar and the constraint that holds tokens to it. The grammar tests feed
 * whole texts through feed_json and compare the outcome. The constraint tests take tokens from
 * Fixture by their text, advance the constraint and look at its masks, in one test against what a
 * copy of the grammar accepts byte by byte. Token 0 is the end token throughout. Some tests also
 * capture log lines, and one lowers the global log level for a while and puts it back.
 */
#include <gtest/gtest.h>

#include "common/log.h"
#include "tessel/server/constraint_json/json_object_constraint.h"
#include "test_vocab.h"

namespace tessel::server::constraint_json {
namespace {

using testing::Outcome;

Outcome feed_json(std::string_view text) {
  return testing::feed(JsonGrammar(), text, [](const JsonGrammar& g) { return g.done(); });
}

// Incomplete stands for a text that is fine so far but unfinished, such as [1, while Rejected
// means that a byte was refused. A doubled backslash puts a JSON escape into the text, whereas
// \xC3\xA9 is raw UTF-8. The row with a NUL byte gives its length, 7, because the string would
// otherwise be cut at the NUL.
TEST(JsonGrammarTest, AcceptsExactlyJson) {
  struct Case {
    std::string text;
    Outcome want;
  } cases[] = {
      {"{}", Outcome::Complete},
      {"[]", Outcome::Complete},
      {" { \"a\" : [ 1 , -2.5e+3 , 0 , -0 , 0.25 , 1E5 ] , \"b\" : { } } ", Outcome::Complete},
      {"[true,false,null,\"x\\n\\u00e9\\ud83d\\ude00\\\"\\/\"]", Outcome::Complete},
      {"[\"caf\xC3\xA9\"]", Outcome::Complete},
      {"{\"a\":1", Outcome::Incomplete},
      {"[1", Outcome::Incomplete},
      {"[1.", Outcome::Incomplete},
      {"[\"\\ud83d", Outcome::Incomplete},
      // Literals are whole words.
      {"[t rue]", Outcome::Rejected},
      {"[tru e]", Outcome::Rejected},
      {"[nul]", Outcome::Rejected},
      // Numbers follow JSON's syntax.
      {"[1-2e+5]", Outcome::Rejected},
      {"[01]", Outcome::Rejected},
      {"[-01]", Outcome::Rejected},
      {"[1.]", Outcome::Rejected},
      {"[.5]", Outcome::Rejected},
      {"[1e]", Outcome::Rejected},
      {"[1e+]", Outcome::Rejected},
      {"[+1]", Outcome::Rejected},
      {"[--1]", Outcome::Rejected},
      {"[1.2.3]", Outcome::Rejected},
      {"[- 1]", Outcome::Rejected},
      {"[1 2]", Outcome::Rejected},
      // No raw control bytes in strings; escapes are checked; surrogates come in pairs.
      {"[\"a\tb\"]", Outcome::Rejected},
      {"[\"a\nb\"]", Outcome::Rejected},
      {std::string("[\"a\0b\"]", 7), Outcome::Rejected},
      {"[\"\\x\"]", Outcome::Rejected},
      {"[\"\\u12G4\"]", Outcome::Rejected},
      {"[\"\\ud800\"]", Outcome::Rejected},
      {"[\"\\ud800\\u0041\"]", Outcome::Rejected},
      {"[\"\\udc00\"]", Outcome::Rejected},
      // Structure.
      {"[1,]", Outcome::Rejected},
      {"{\"a\":1,}", Outcome::Rejected},
      {"{,}", Outcome::Rejected},
      {"{\"a\" 1}", Outcome::Rejected},
      {"{1:2}", Outcome::Rejected},
      {"[1}", Outcome::Rejected},
      {"{]", Outcome::Rejected},
      {"{}}", Outcome::Rejected},
      {"{} x", Outcome::Rejected},
  };
  for (const auto& c : cases) EXPECT_EQ(feed_json(c.text), c.want) << c.text;
}

// Blanks inside a string are its text (up to 64 in a row); between tokens a line break and a
// few blanks (up to 8 in all), so a weak model cannot spend its budget on blanks.
TEST(JsonGrammarTest, WhitespaceRunsAreBoundedTighterBetweenTokens) {
  EXPECT_EQ(feed_json("[\"" + std::string(64, ' ') + "\"]"), Outcome::Complete);
  EXPECT_EQ(feed_json("[\"" + std::string(65, ' ') + "\"]"), Outcome::Rejected);
  // The line break counts as a blank: with 7 spaces the run is 8, the limit, and with 8 spaces it
  // is 9.
  EXPECT_EQ(feed_json("[\n" + std::string(7, ' ') + "1]"), Outcome::Complete);
  EXPECT_EQ(feed_json("[\n" + std::string(8, ' ') + "1]"), Outcome::Rejected);
  // Each run is counted afresh: three runs of 8 pass because other bytes stand between them.
  EXPECT_EQ(feed_json("[" + std::string(8, ' ') + "1" + std::string(8, ' ') + "," + std::string(8, ' ') + "2]"),
            Outcome::Complete);
  // The tighter bound also holds after the root value has closed.
  EXPECT_EQ(feed_json("{}" + std::string(9, ' ')), Outcome::Rejected);
}

// Numbers have no more digits than their type can tell apart.
TEST(JsonGrammarTest, NumbersHaveBoundedDigits) {
  // The rows come in pairs, one on each side of a bound: 19 and 20 digits in an integer, 17 and 18
  // after the decimal point, 308 and 3080 as exponents.
  const struct {
    std::string text;
    Outcome want;
  } cases[] = {
      {"[" + std::string(19, '9') + "]", Outcome::Complete},
      {"[" + std::string(20, '9') + "]", Outcome::Rejected},
      {"[0." + std::string(17, '3') + "]", Outcome::Complete},
      {"[0." + std::string(18, '3') + "]", Outcome::Rejected},
      {"[1e308]", Outcome::Complete},
      {"[1e+3080]", Outcome::Rejected},
  };
  for (const auto& c : cases) EXPECT_EQ(feed_json(c.text), c.want) << c.text;
}

// map is built from vocab, so vocab has to be declared first. A token's id is its position in
// vocab.
struct Fixture {
  std::vector<std::string> vocab = testing::tricky_vocabulary();
  std::shared_ptr<const TokenBytesMap> map = TokenBytesMap::from_pieces(vocab);
  // A missing piece fails the test but lets it run on with id 0, which is the end token here.
  uint32_t id(std::string_view piece) const {
    for (size_t i = 0; i < vocab.size(); ++i)
      if (vocab[i] == piece) return static_cast<uint32_t>(i);
    ADD_FAILURE() << "no token " << piece;
    return 0;
  }
  // Ids other than the end token that a copy of `g` accepts, by brute force.
  std::vector<uint32_t> accepted(const JsonGrammar& g) const {
    std::vector<uint32_t> out;
    for (size_t i = 1; i < vocab.size(); ++i) {
      // An empty piece has no byte to refuse and would count as accepted, so it is left out.
      if (vocab[i].empty()) continue;
      JsonGrammar copy = g;
      bool ok = true;
      // The copy is not stepped again after a refused byte, since ok is tested first.
      for (char c : vocab[i]) ok = ok && copy.step(static_cast<uint8_t>(c));
      if (ok) out.push_back(static_cast<uint32_t>(i));
    }
    return out;
  }
  // Gives the ids in ascending order, as accepted does, so the two lists can be compared directly.
  static std::vector<uint32_t> allowed(std::span<const uint8_t> mask) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < mask.size(); ++i)
      if (mask[i]) out.push_back(static_cast<uint32_t>(i));
    return out;
  }
};

TEST(JsonObjectConstraintTest, FreeUntilABraceThenHeldToJson) {
  Fixture f;
  JsonObjectConstraint c(f.map, {0});
  const size_t n = f.vocab.size();
  // "hello world {"a":1}" in pieces: free text, then engagement at the brace inside ` {"`.
  for (std::string_view piece : {"hello", " world", " {\""}) {
    auto mask = c.step_mask(n);
    // All n ids are allowed before engagement, the end token among them.
    EXPECT_EQ(Fixture::allowed(mask).size(), n) << "free before engagement: " << piece;
    c.advance(f.id(piece));
  }
  // The last piece held a blank, a brace and a quote. The grammar began at the brace and has read
  // the quote too, so the loop below goes on inside the key.
  EXPECT_TRUE(c.engaged());
  EXPECT_FALSE(c.finished());
  for (std::string_view piece : {"a", "\":", "1", "}"}) {
    auto mask = c.step_mask(n);
    // The mask must agree with brute force on the same state: nothing too much and nothing
    // missing.
    EXPECT_EQ(Fixture::allowed(mask), f.accepted(c.grammar())) << "before " << piece;
    EXPECT_TRUE(mask[f.id(piece)]) << piece;
    EXPECT_FALSE(mask[0]) << "no end token inside the value";
    c.advance(f.id(piece));
  }
  EXPECT_TRUE(c.finished());
  EXPECT_EQ(Fixture::allowed(c.step_mask(n)), std::vector<uint32_t>{0});
  // A smaller and a larger vocabulary size: only ids below the size, nothing from the map's end on.
  EXPECT_EQ(Fixture::allowed(c.step_mask(n + 5)), std::vector<uint32_t>{0});
  EXPECT_EQ(c.step_mask(3).size(), 3u);
}

TEST(JsonObjectConstraintTest, EngagingTokenFeedsFromTheBraceAndStopsAtARejectedByte) {
  Fixture f;
  JsonObjectConstraint whole(f.map, {0});
  whole.advance(f.id("1]"));  // no brace or bracket: stays free
  EXPECT_FALSE(whole.engaged());
  // The text before the brace does not reach the grammar, which is why it stands at ObjectStart,
  // having read only the brace.
  whole.advance(f.id("```json\n{"));
  EXPECT_TRUE(whole.engaged());
  EXPECT_EQ(whole.grammar().state(), JsonGrammar::State::ObjectStart);

  JsonObjectConstraint partial(f.map, {0});
  // The log level is global and outlives the test, so the old one is kept and set again after the
  // tokens are fed.
  common::LogLevel before = common::min_log_level();
  common::set_min_log_level(common::LogLevel::Debug);
  common::LogCapture capture;
  partial.advance(f.id("{\""));
  partial.advance(f.id("a"));
  partial.advance(f.id("\":"));
  partial.advance(f.id("1"));
  partial.advance(f.id("}}"));  // the first brace closes the object, the second is rejected
  common::set_min_log_level(before);
  // The object was whole at the first brace, and the refused second one leaves the constraint
  // finished.
  EXPECT_TRUE(partial.finished());
  EXPECT_TRUE(capture.contains(common::LogLevel::Info, "JsonObjectConstraint: engaging from this token"));
  EXPECT_TRUE(capture.contains(common::LogLevel::Warn, "JsonObjectConstraint: grammar rejected byte; forcing terminal"));

  // Inside the engaging token a rejected byte only stops the feed; the grammar keeps "[1".
  JsonObjectConstraint stopped(f.map, {0});
  common::set_min_log_level(common::LogLevel::Debug);
  // The bracket and the 1 are taken and the brace is refused. In a later token such a refusal
  // would force the end; here the constraint stays engaged and unfinished.
  stopped.advance(f.id("[1}"));
  common::set_min_log_level(before);
  EXPECT_TRUE(stopped.engaged());
  EXPECT_FALSE(stopped.finished());
  EXPECT_TRUE(capture.contains(common::LogLevel::Debug, "engagement token suffix byte rejected"));
  // The mask goes on from [1: a closing bracket ends the array, 0 makes the number 10, and a brace
  // is still refused.
  auto mask = stopped.step_mask(f.vocab.size());
  EXPECT_TRUE(mask[f.id("]")]);
  EXPECT_TRUE(mask[f.id("0")]);
  EXPECT_FALSE(mask[f.id("}")]);
}

TEST(JsonObjectConstraintTest, RejectedByteWhileEngagedForcesTheEnd) {
  Fixture f;
  JsonObjectConstraint c(f.map, {0});
  common::LogCapture capture;
  c.advance(f.id("{"));
  c.advance(f.id("1"));  // not a key: rejected
  EXPECT_TRUE(capture.contains(common::LogLevel::Warn, "JsonObjectConstraint: grammar rejected byte; forcing terminal"));
  // Forcing the end counts as finished although the object was never closed, so only the end token
  // is left.
  EXPECT_TRUE(c.finished());
  EXPECT_EQ(Fixture::allowed(c.step_mask(f.vocab.size())), std::vector<uint32_t>{0});
}

TEST(JsonObjectConstraintTest, ThinkingAndEndTokensDoNotEngage) {
  Fixture f;
  JsonObjectConstraint c(f.map, {0});
  // While the flag is set, a brace passes as free text. Once it is cleared, the bracket below
  // engages just as a brace would.
  c.thinking_flag()->store(true);
  c.advance(f.id("{"));
  EXPECT_FALSE(c.engaged());
  c.thinking_flag()->store(false);
  c.advance(f.id("["));
  EXPECT_TRUE(c.engaged());
  c.advance(0);  // an end token changes nothing, even mid-value
  // The array opened before the end token is still open, so 1 and the closing bracket complete it.
  c.advance(f.id("1"));
  c.advance(f.id("]"));
  EXPECT_TRUE(c.finished());
  EXPECT_NE(c.debug().find("JsonObjectConstraint { done: true, eos_ids: [0], vocab_size: "), std::string::npos);
}

TEST(JsonObjectConstraintTest, WhitespaceRunIsMaskedAtTheSixtyFifthByte) {
  Fixture f;
  JsonObjectConstraint c(f.map, {0});
  c.advance(f.id("["));
  // Opens a string, where the bound is 64 blanks in a row; between tokens even the first mask
  // would refuse the 64.
  c.advance(f.id("\""));
  const uint32_t sixty_four = f.id(std::string(64, ' '));
  EXPECT_TRUE(c.step_mask(f.vocab.size())[sixty_four]);
  EXPECT_FALSE(c.step_mask(f.vocab.size())[f.id(std::string(65, ' '))]);
  // The run of blanks carries over from one token to the next.
  c.advance(f.id(" "));
  EXPECT_FALSE(c.step_mask(f.vocab.size())[sixty_four]) << "one blank already: 64 more would make 65";
  // This piece adds one blank to the one before it, a run of 2, and then letters.
  EXPECT_TRUE(c.step_mask(f.vocab.size())[f.id(" world")]);
}

}  // namespace
}  // namespace tessel::server::constraint_json
