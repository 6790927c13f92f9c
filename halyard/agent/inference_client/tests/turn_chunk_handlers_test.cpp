/*
 * Feeds chunks by hand to the three handlers that turn model output into agent events, and checks
 * both the events and what each handler keeps. ToolRoundHandler holds back the start of a round's
 * text until a leaked marker line can be ruled out; the retry and final handlers pass tokens on as
 * they come. A flag owned by the caller links the rounds of one turn, so that a later round knows
 * of earlier reasoning.
 */
#include "halyard/agent/inference_client/turn_chunk_handlers.h"

#include <gtest/gtest.h>

namespace halyard {
namespace {

using Events = std::vector<AgentEvent>;

AgentEvent token(std::string text) { return events::Token{std::move(text)}; }
AgentEvent thinking(std::string text) { return events::Thinking{std::move(text)}; }

// The handler is declared last because it is built from the members above it. Its callback holds
// this, so a Round must stay where it was created: the callback of a copy would still write to the
// first one.
struct Round {
  Events emitted;
  bool turnHadThinking = false;
  ToolRoundHandler handler{[this](AgentEvent e) { emitted.push_back(std::move(e)); }, turnHadThinking};
};

TEST(ToolRoundHandlerTest, TheFirstLineIsHeldUntilItIsKnown) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    Events expected;
    bool firstLineDone;
  };
  const std::vector<std::string> oneByOne = [] {
    std::vector<std::string> pieces;
    for (char c : std::string("abcdefghijklmnopqrstuvwxyz")) pieces.emplace_back(1, c);
    return pieces;
  }();
  // The first line is dropped if it is blank or, apart from the spaces around it, just "thought":
  // " thou" + "ght\t" + "\nYes" leaves "Yes". Any other first line is released with its line feed,
  // separately from the text after it. Without a line feed the text is released at 24 characters,
  // so the alphabet comes out as "a" to "x", then "y" and "z" singly.
  const Case cases[] = {
      {"a leaked marker line", {"thought\nThe answer"}, {token("The answer")}, true},
      {"the marker among spaces, split", {" thou", "ght\t", "\nYes"}, {token("Yes")}, true},
      {"an ordinary first line", {"Hi\nthere"}, {token("Hi\n"), token("there")}, true},
      {"a first line alone", {"Hi\n"}, {token("Hi\n")}, true},
      {"an empty first line is dropped", {"  \nBody"}, {token("Body")}, true},
      {"short text without a line feed waits", {"Short."}, {}, false},
      {"one character at a time, released at 24",
       oneByOne,
       {token("abcdefghijklmnopqrstuvwx"), token("y"), token("z")},
       true},
      {"characters, not bytes, are counted",
       {std::string(23, 'a'), "\xC3\xA9", "!"},
       {token(std::string(23, 'a') + "\xC3\xA9"), token("!")},
       true},
      {"after the first line, tokens go straight on", {"A\n", "thought\n", "B"},
       {token("A\n"), token("thought\n"), token("B")}, true},
  };
  for (const Case& c : cases) {
    Round round;
    std::string all;
    for (const auto& piece : c.pieces) {
      round.handler(chunks::Token{piece});
      all += piece;
    }
    // Finished does not release held text: "Short." yields no event, and firstLineDone stays false
    // to tell the caller so. The text itself is still in roundText.
    round.handler(chunks::Finished{});
    EXPECT_EQ(round.emitted, c.expected) << c.what;
    EXPECT_EQ(round.handler.firstLineDone, c.firstLineDone) << c.what;
    EXPECT_EQ(round.handler.roundText, all) << c.what;  // unfiltered
  }
}

TEST(ToolRoundHandlerTest, ToolCallsAreKeptWithoutAnEvent) {
  Round round;
  const std::vector<InferenceToolCall> calls = {{"c1", "search_web", R"({"query":"x"})"}};
  round.handler(chunks::ToolCalls{calls});
  EXPECT_TRUE(round.emitted.empty());
  EXPECT_EQ(round.handler.roundToolCalls, calls);
}

TEST(ToolRoundHandlerTest, ReasoningOfALaterRoundIsSetOffByABlankLine) {
  Events emitted;
  auto emit = [&](AgentEvent e) { emitted.push_back(std::move(e)); };
  bool turnHadThinking = false;
  {
    // The first handler is gone before the second is made, so only turnHadThinking carries over.
    // The blank line is an event of its own, sent once before the second round's first reasoning.
    ToolRoundHandler first(emit, turnHadThinking);
    first(chunks::Thinking{"look it up"});
    first(chunks::Thinking{" now"});
    first(chunks::ToolCalls{{{"c", "search_web", "{}"}}});
  }
  ToolRoundHandler second(emit, turnHadThinking);
  second(chunks::Thinking{"found it"});
  second(chunks::Thinking{"."});
  EXPECT_EQ(emitted, (Events{thinking("look it up"), thinking(" now"), thinking("\n\n"), thinking("found it"),
                             thinking(".")}));
  EXPECT_TRUE(second.roundHadThinking);

  emitted.clear();
  // A round that brought only text leaves the flag false, so the first reasoning of the turn gets
  // no blank line before it. The "x" gives no event because it is still held.
  bool quietTurn = false;
  ToolRoundHandler silent(emit, quietTurn);
  silent(chunks::Token{"x"});
  ToolRoundHandler thinker(emit, quietTurn);
  thinker(chunks::Thinking{"only now"});
  EXPECT_EQ(emitted, (Events{thinking("only now")}));
}

TEST(RetryAndFinalHandlersTest, TokensAreKeptAndPassedOn) {
  Events emitted;
  auto emit = [&](AgentEvent e) { emitted.push_back(std::move(e)); };
  std::string emptyRound = "";
  // The handler writes into the caller's string. The marker line is not filtered here, either in
  // the string or in the event, and the tool calls leave no trace in the events.
  RetryHandler retry(emit, emptyRound);
  for (const InferenceChunk& chunk : std::vector<InferenceChunk>{chunks::Thinking{"hm"}, chunks::Token{"thought\nA"},
                                                                 chunks::ToolCalls{{{"i", "n", "{}"}}},
                                                                 chunks::Finished{}})
    retry(chunk);
  EXPECT_EQ(emptyRound, "thought\nA");
  EXPECT_EQ(emitted, (Events{thinking("hm"), token("thought\nA")}));

  emitted.clear();
  std::string finalText;
  // Unlike the retry, this handler drops reasoning as well as tool calls; only the tokens are
  // joined and emitted.
  ForcedFinalHandler final(emit, finalText);
  for (const InferenceChunk& chunk : std::vector<InferenceChunk>{chunks::Thinking{"hm"}, chunks::Token{"B"},
                                                                 chunks::Token{"C"}, chunks::ToolCalls{{}},
                                                                 chunks::Finished{}})
    final(chunk);
  EXPECT_EQ(finalText, "BC");
  EXPECT_EQ(emitted, (Events{token("B"), token("C")}));
}

}  // namespace
}  // namespace halyard
