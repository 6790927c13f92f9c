/*
 * Checks the window's rules as plain functions, mostly through tables of cases, and
 * ClosingFlourish through its timers. The timer tests run on a fake clock and a manual executor,
 * so time moves only when a test calls advance(). Small helpers build the messages and tool calls
 * that the cases share.
 */
#include <gtest/gtest.h>

#include "halyard/chat/presentation/chat_window_rules.h"
#include "halyard/chat/presentation/closing_flourish.h"
#include "testkit/halyard/fake_clock.h"
#include "testkit/halyard/manual_executor.h"

namespace halyard {
namespace {

using namespace std::chrono_literals;
using bramble::Scene;
using Mode = chat_rules::HeaderSprite::Mode;

ChatMessage user(std::string text) { return ChatMessage(ChatMessage::Role::user, std::move(text)); }
ChatMessage answer(std::string text, bool streaming = false) {
  ChatMessage message(ChatMessage::Role::assistant, std::move(text));
  message.isStreaming = streaming;
  return message;
}
// The id is random and the arguments are fixed, as the tests that use this helper depend on
// neither.
ToolActivity tool(std::string name, ToolActivity::State state) {
  return ToolActivity{Uuid::random(), std::move(name), "{\"q\":1}", std::move(state)};
}

TEST(ChatWindowRules, SendEnablement) {
  struct Case {
    const char* draft;
    size_t attachments;
    bool enabled;
  };
  // The "\n" row marks the edge of the rule: a line break enables Send where spaces and tabs
  // don't. The last row shows that attachments win over a blank draft.
  const std::vector<Case> cases{
      {"", 0, false}, {"   \t ", 0, false}, {"\n", 0, true}, {" hi ", 0, true}, {"", 1, true}, {" \t", 2, true},
  };
  for (const Case& c : cases) EXPECT_EQ(chat_rules::sendEnabled(c.draft, c.attachments), c.enabled) << c.draft;
}

// Walks one message through a turn: no text yet, a running tool, a failed tool, then the first
// letter of the answer.
TEST(ChatWindowRules, ReasoningStrip) {
  ChatMessage message = answer("", true);
  message.thinking = "\n\n  weighing it  \n";
  EXPECT_TRUE(chat_rules::isThinking(message));
  message.activity = {tool("search_web", ToolActivity::State::running())};
  EXPECT_FALSE(chat_rules::isThinking(message));  // the tool works, not the model
  message.activity = {tool("search_web", ToolActivity::State::failed("x"))};
  EXPECT_TRUE(chat_rules::isThinking(message));
  message.text = "A";
  EXPECT_FALSE(chat_rules::isThinking(message));
  EXPECT_EQ(chat_rules::thinkingLabel(true), "Reasoning");
  EXPECT_EQ(chat_rules::thinkingLabel(false), "Thought for a moment");
  EXPECT_EQ(chat_rules::thinkingBody(message.thinking), "weighing it");
  // The expected text is put together from ToolActivity's own label and source, so this pins how
  // the two are joined and not their wording.
  EXPECT_EQ(chat_rules::activityLine(tool("search_web", ToolActivity::State::running())),
            ToolActivity::label("search_web") + " \u00B7 " + std::string(ToolActivity::source("search_web")));
}

TEST(ChatWindowRules, ToolArgumentsReadAsLinesOfNamesAndValues) {
  const struct {
    const char* arguments;
    const char* shown;
  } cases[] = {
      {R"({"query":"lease","limit":5})", "query: lease\nlimit: 5"},
      {R"({"z":true,"a":["x","y"],"n":null})", "z: true\na: [\"x\",\"y\"]\nn: null"},
      {R"({"where":{"folder":"Home"}})", "where: {\"folder\":\"Home\"}"},
      {"{}", "{}"},
      {"not json", "not json"},
      {R"(["a"])", R"(["a"])"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(chat_rules::activityArguments(c.arguments), c.shown) << c.arguments;
}

TEST(ChatWindowRules, HeaderSprite) {
  const AnswerVenue venue = AnswerVenue::thisMac();
  ChatMessage fresh = answer("", true);
  ChatMessage writing = answer("Par", true);
  struct Case {
    const char* name;
    std::vector<ChatMessage> messages;
    bool working;
    std::optional<Scene> flourish;
    chat_rules::HeaderSprite sprite;
  };
  // The "rousing" row passes a flourish along with a streaming answer and still expects the
  // working sprite, which fixes the order of the two rules. The two working rows also differ in
  // the flag given to workingStatus: false before any text, true after.
  const std::vector<Case> cases{
      {"no messages", {}, false, std::nullopt, {}},
      {"rousing", {user("q"), fresh}, true, Scene::tipping,
       {Mode::working, {Scene::thinking, Scene::pipe, Scene::fireside}, venue.workingStatus(false)}},
      {"writing", {user("q"), writing}, true, std::nullopt, {Mode::working, {Scene::typing}, venue.workingStatus(true)}},
      {"resting", {user("q"), answer("done")}, false, std::nullopt, {Mode::resting, {}, "Bramble is resting"}},
      {"flourish", {user("q"), answer("done")}, false, Scene::toasting,
       {Mode::flourish, {Scene::toasting}, "Bramble is pleased with that one"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chat_rules::headerSprite(c.messages, c.working, c.flourish, venue), c.sprite) << c.name;
  }
}

TEST(ChatWindowRules, FollowKeyAndHistoryTexts) {
  EXPECT_EQ(chat_rules::followKey({}), std::nullopt);
  ChatMessage streaming = answer("", true);
  const auto before = chat_rules::followKey({streaming});
  // Only the reasoning grows here while the text stays empty, so the key must differ for the list
  // to keep following.
  streaming.thinking = "h";
  EXPECT_NE(chat_rules::followKey({streaming}), before);

  // A fixed moment keeps "2 minutes ago" independent of the machine's clock.
  const auto now = std::chrono::system_clock::from_time_t(1'750'000'000);
  struct Case {
    int64_t count;
    const char* detail;
  };
  for (const Case& c : std::vector<Case>{{1, "2 minutes ago \u00B7 1 message"},
                                         {0, "2 minutes ago \u00B7 0 messages"},
                                         {2, "2 minutes ago \u00B7 2 messages"}}) {
    EXPECT_EQ(chat_rules::historyDetail({"id", "t", now - 2min, c.count}, now), c.detail);
  }
  EXPECT_EQ(chat_rules::emptyHistoryTexts(true).first, "Nothing saved yet");
  EXPECT_EQ(chat_rules::emptyHistoryTexts(false).first, "History isn't available");
}

// The order of the members matters: main_ is built on clock_ and flourish_ on main_, and
// destruction runs the other way, so the flourish goes before the executor it uses. The picker
// reads nextPick_ when it is called, so a test sets the value before it ends a turn.
class ClosingFlourishTest : public ::testing::Test {
 protected:
  testkit::FakeClock clock_;
  testkit::ManualExecutor main_{clock_};
  size_t nextPick_ = 0;
  ClosingFlourish flourish_{main_, [this](size_t) { return nextPick_; }};
};

TEST_F(ClosingFlourishTest, OnlyAGoodAnswerEarnsOne) {
  ChatMessage failed = answer("");
  failed.failure = "boom";
  ChatMessage failedWithText = answer("partial");
  failedWithText.failure = "boom";
  struct Case {
    const char* name;
    std::vector<ChatMessage> messages;
    bool earns;
  };
  // The rows break one condition at a time where they can. "Failure with text" shows that text
  // doesn't make up for a failure, and "stopped while streaming" that a message still marked as
  // streaming doesn't count as finished.
  const std::vector<Case> cases{
      {"good answer", {user("q"), answer("A")}, true},
      {"failure", {user("q"), failed}, false},
      {"failure with text", {user("q"), failedWithText}, false},
      {"empty text", {user("q"), answer("")}, false},
      {"stopped while streaming", {user("q"), answer("A", true)}, false},
      {"last is the user's", {user("q")}, false},
      {"no messages", {}, false},
  };
  for (const Case& c : cases) {
    // Each case gets its own object, so a scene from an earlier row can't pass for the result of
    // the next.
    ClosingFlourish flourish(main_, [](size_t) { return 0; });
    flourish.workingChanged(false, c.messages);
    EXPECT_EQ(flourish.scene().has_value(), c.earns) << c.name;
  }
}

// The first flourish starts at 0 s and is due to end at 3.5 s, but a new turn clears it at 2 s.
// The second starts at that moment and is due at 5.5 s. The steps then stop at 3.5 s, 5.499 s and
// 5.5 s: the old timer with token 1 finds token 2 and does nothing, the scene still holds 1 ms
// before its end, and then it goes.
TEST_F(ClosingFlourishTest, TokenGuardsTheTimer) {
  const std::vector<ChatMessage> done{user("q"), answer("A")};
  int changes = 0;
  flourish_.changed = [&] { ++changes; };

  nextPick_ = 1;
  flourish_.workingChanged(false, done);
  EXPECT_EQ(flourish_.scene(), Scene::toasting);
  main_.advance(2s);
  flourish_.workingChanged(true, done);  // the next turn clears it at once
  EXPECT_EQ(flourish_.scene(), std::nullopt);
  nextPick_ = 3;
  flourish_.workingChanged(false, done);
  EXPECT_EQ(flourish_.scene(), Scene::stretching);
  main_.advance(1500ms);  // the first timer fires now and must leave the second flourish alone
  EXPECT_EQ(flourish_.scene(), Scene::stretching);
  main_.advance(1999ms);
  EXPECT_EQ(flourish_.scene(), Scene::stretching);
  main_.advance(1ms);
  EXPECT_EQ(flourish_.scene(), std::nullopt);
  // Clearing a scene takes no token, so two flourishes leave the count at 2.
  EXPECT_EQ(flourish_.token(), 2u);
  // Two scenes shown and two cleared make four changes. A fifth would mean a notice was sent
  // without a change of scene.
  EXPECT_EQ(changes, 4);
}

TEST_F(ClosingFlourishTest, ATimerAfterTheOwnerIsGoneDoesNothing) {
  // Declared outside the inner block because the picker holds a reference to it and the count is
  // read after the flourish is gone.
  int picks = 0;
  {
    ClosingFlourish shortLived(main_, [&](size_t) {
      ++picks;
      return size_t{0};
    });
    shortLived.workingChanged(false, {user("q"), answer("A")});
    ASSERT_TRUE(shortLived.scene().has_value());
  }
  const int picked = picks;
  // Without a timer still waiting, the checks below would pass without testing anything.
  ASSERT_GE(main_.pendingTimers(), 1u) << "the flourish's end was still due when its owner went";
  // 4 s is past the 3.5 s hold, so the orphaned timer does run and has to return without using its
  // dead owner.
  main_.advance(4s);
  EXPECT_EQ(main_.pendingTimers(), 0u);
  EXPECT_EQ(picks, picked);
  // The fixture's own flourish shares the executor, so it must come through untouched, with no
  // scene and no token taken.
  EXPECT_EQ(flourish_.scene(), std::nullopt);
  EXPECT_EQ(flourish_.token(), 0u);
}

}  // namespace
}  // namespace halyard
