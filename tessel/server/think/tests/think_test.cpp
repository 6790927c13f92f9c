/*
 * Drives ThinkSplitter one piece at a time and checks the text it lets through, the reasoning flag
 * it reports beside that text, and the budget state it keeps. Every splitter that gets stepped
 * comes from the make helper, while refusals and the no-splitter case call the factory directly. A
 * splitter carries state from step to step, so the order of the pieces inside a case matters and
 * each case starts with a fresh one.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tessel/server/think/think.h"

namespace tessel::server {
namespace {

// Unwraps both layers of the factory result: the Result, which may hold an error, and the
// optional, which is empty when the style has no splitter. EXPECT does not stop the function, so
// callers must pass arguments that do produce a splitter.
ThinkSplitter make(uint8_t style, std::optional<bool> enable = std::nullopt, std::optional<uint32_t> budget = {},
                   std::optional<std::string> open = {}, std::optional<std::string> close = {},
                   std::string_view prompt_end = {}) {
  auto s = ThinkSplitter::for_style(style, enable, budget, std::move(open), std::move(close), prompt_end);
  EXPECT_TRUE(s.ok());
  EXPECT_TRUE(s->has_value());
  return std::move(**s);
}

TEST(ThinkSplitterTest, LabelsPiecesByStyleAndMarkers) {
  struct Piece {
    const char* in;
    const char* out;
    // The flag as it stands after the whole piece, so a piece with a marker in its middle shows
    // the state behind its last marker.
    bool thinking;
  };
  struct Case {
    const char* name;
    uint8_t style;
    // Unset leaves the starting state to the prompt or the style; a set value beats a marker in
    // the prompt.
    std::optional<bool> enable;
    std::vector<Piece> pieces;
    const char* prompt_end = "";
  } cases[] = {
      {"tags start in reasoning", 1, std::nullopt, {{"plan", "plan", true}, {"</think>", "", false}, {"hi", "hi", false}}},
      {"tags with thinking off", 1, false, {{"plan", "plan", false}}},
      {"tags with thinking on", 1, true, {{"plan", "plan", true}}},
      {"close inside a piece", 1, std::nullopt, {{"abc</think>def", "abcdef", false}}},
      {"open inside a piece", 1, false, {{"abc<think>def", "abcdef", true}}},
      {"several markers, last wins", 1, std::nullopt, {{"x</think>y<think>z", "xyz", true}}},
      {"split marker passes as text", 1, std::nullopt, {{"</th", "</th", true}, {"ink>", "ink>", true}}},
      {"channel starts as answer", 2, std::nullopt,
       {{"hi", "hi", false}, {"<|channel>", "", true}, {"thought", "thought", true}, {"<channel|>ok", "ok", false}}},
      {"other styles use channel markers", 7, std::nullopt, {{"a<|channel>b", "ab", true}}},
      // Where the request does not say, the prompt's own last marker does.
      {"prompt closed an empty thought", 1, std::nullopt, {{"It ends", "It ends", false}, {"<think>", "", true}},
       "<|im_start|>assistant\n<think>\n\n</think>\n"},
      {"prompt opened a thought", 1, std::nullopt, {{"plan", "plan", true}}, "</think>\nOk<|im_end|>\n<think>\n"},
      {"prompt without a marker", 1, std::nullopt, {{"plan", "plan", true}}, "<|im_start|>assistant\n"},
      {"the request's word wins", 1, true, {{"plan", "plan", true}}, "<think>\n\n</think>\n"},
      {"channel style ignores the prompt", 2, std::nullopt, {{"hi", "hi", false}}, "<|channel>"},
  };
  for (const auto& c : cases) {
    ThinkSplitter s = make(c.style, c.enable, std::nullopt, std::nullopt, std::nullopt, c.prompt_end);
    for (const auto& p : c.pieces) {
      auto [out, thinking] = s.step(p.in);
      EXPECT_EQ(out, p.out) << c.name << ": " << p.in;
      EXPECT_EQ(thinking, p.thinking) << c.name << ": " << p.in;
    }
  }
}

TEST(ThinkSplitterTest, OverridesReplaceTheDefaultMarkers) {
  ThinkSplitter s = make(1, std::nullopt, std::nullopt, std::string("[[r]]"), std::string("[[/r]]"));
  // With the override in place the default closing tag is ordinary text and comes through whole.
  // Style 1 starts in reasoning, so the custom marker in the next step has a state to end.
  EXPECT_EQ(s.step("a</think>b").first, "a</think>b");
  auto [out, thinking] = s.step("a[[/r]]b");
  EXPECT_EQ(out, "ab");
  EXPECT_FALSE(thinking);
}

TEST(ThinkSplitterTest, StyleZeroHasNoSplitterAndEmptyOverridesAreRefused) {
  // Style 0 is settled before the overrides matter: the empty open text that style 1 refuses below
  // still gives an ok result here, with no splitter in it.
  auto none = ThinkSplitter::for_style(0, std::nullopt, std::nullopt, std::string(""), std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  for (auto [open, close] : {std::pair<std::optional<std::string>, std::optional<std::string>>{"", std::nullopt},
                             {std::nullopt, ""},
                             {"<t>", ""}}) {
    auto s = ThinkSplitter::for_style(1, std::nullopt, std::nullopt, open, close);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), Error::Kind::Other);
    EXPECT_NE(s.error().display().find("must not be empty"), std::string::npos);
  }
}

// A budget of n lets n reasoning tokens pass and raises on token n + 1, so budget 0 raises on the
// first token and budget 2 on the third.
TEST(ThinkSplitterTest, BudgetRaisesForceCloseOnceOnTheTokenThatExceedsIt) {
  struct Case {
    uint32_t budget;
    int raising_token;  // 1-based reasoning token that sets force_close
  } cases[] = {{0, 1}, {2, 3}};
  for (const auto& c : cases) {
    ThinkSplitter s = make(1, std::nullopt, c.budget);
    // Six steps run past both raising tokens, which shows that the flag does not come up again
    // once it has been cleared.
    for (int t = 1; t <= 6; ++t) {
      s.step("tok");
      EXPECT_EQ(s.force_close, t == c.raising_token) << "budget " << c.budget << " token " << t;
      s.force_close = false;  // the step callback clears it after forcing the marker
    }
    EXPECT_TRUE(s.exhausted());
    // Counting stops at the raising token: with budget 2 the count stays at 3 although six tokens
    // were fed.
    EXPECT_EQ(s.count(), static_cast<uint32_t>(c.raising_token));
  }
}

TEST(ThinkSplitterTest, BudgetCountsOnlyReasoningAcrossBlocks) {
  ThinkSplitter s = make(1, false, 2);
  s.step("answer");                 // not counted
  s.step("<think>a");               // 1
  s.step("</think>answer");         // ends reasoning: not counted
  s.step("<think>b");               // 2
  // The count carried over from the first block and now equals the budget, which is still within
  // it.
  EXPECT_FALSE(s.force_close);
  s.step("c");                      // 3 > 2
  EXPECT_TRUE(s.force_close);
  EXPECT_EQ(s.count(), 3u);
}

}  // namespace
}  // namespace tessel::server
