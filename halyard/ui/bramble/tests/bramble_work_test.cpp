/*
 * Checks how the state of an answer becomes a kind of work, how that work picks scenes and
 * phrases, and the seed and shimmer arithmetic. Tables of cases feed plain messages, times and
 * seeds to the functions, so no result depends on the real clock.
 */
#include <gtest/gtest.h>

#include <limits>

#include "halyard/ui/bramble/bramble_work.h"

namespace halyard {
namespace {

using Kind = BrambleWork::Kind;
using bramble::Scene;

ToolActivity activity(std::string tool, ToolActivity::State state) {
  return ToolActivity{Uuid::random(), std::move(tool), "{}", std::move(state)};
}

ChatMessage streaming() {
  ChatMessage message(ChatMessage::Role::assistant, "");
  message.isStreaming = true;
  return message;
}

// Each case reshapes a fresh streaming message, so an expected nullopt comes from that one change:
// text arriving, streaming ending or a user role.
TEST(BrambleWork, CurrentWorkOfAMessage) {
  struct Case {
    const char* name;
    std::function<void(ChatMessage&)> shape;
    std::optional<BrambleWork> work;
  };
  const auto done = ToolActivity::State::done("3 hits");
  const auto running = ToolActivity::State::running();
  const std::vector<Case> cases{
      {"just started", [](ChatMessage&) {}, BrambleWork{Kind::rousing, {}}},
      {"thinking arrived", [](ChatMessage& m) { m.thinking = "hm"; }, BrambleWork{Kind::pondering, {}}},
      {"text arrived", [](ChatMessage& m) { m.text = "A"; }, std::nullopt},
      {"finished", [](ChatMessage& m) { m.isStreaming = false; }, std::nullopt},
      {"user message", [](ChatMessage& m) { m.role = ChatMessage::Role::user; }, std::nullopt},
      {"running search after web",
       [&](ChatMessage& m) {
         m.activity = {activity("search_web", done), activity("icloud_search_documents", running)};
       },
       BrambleWork{Kind::rummaging, {}}},
      {"both done: weighing the newest",
       [&](ChatMessage& m) {
         // With nothing running, the last entry is the one considered.
         m.activity = {activity("search_web", done), activity("icloud_search_documents", done)};
       },
       BrambleWork::considering("icloud_search_documents")},
      {"the newer running tool decides",
       [&](ChatMessage& m) { m.activity = {activity("search_web", running), activity("remember", running)}; },
       BrambleWork{Kind::recalling, {}}},
      {"a failed tool is not running",
       [&](ChatMessage& m) {
         // The failed save_note is newer, yet the older search_web still runs and gives venturing:
         // state counts before position.
         m.activity = {activity("search_web", running), activity("save_note", ToolActivity::State::failed("x"))};
       },
       BrambleWork{Kind::venturing, {}}},
  };
  for (const Case& c : cases) {
    ChatMessage message = streaming();
    c.shape(message);
    EXPECT_EQ(BrambleWork::current(message), c.work) << c.name;
  }
}

TEST(BrambleWork, ToolNamesAndScenes) {
  struct Case {
    const char* tool;
    Kind kind;
    Scene scene;
  };
  // Search_Web differs from search_web only in its capitals and lands on rummaging, so names are
  // matched with case.
  const std::vector<Case> cases{
      {"search_web", Kind::venturing, Scene::venturing},     {"Search_Web", Kind::rummaging, Scene::indexing},
      {"revise_note", Kind::noting, Scene::noting},           {"list_remembered", Kind::recalling, Scene::recalling},
      {"update_setting", Kind::tinkering, Scene::tinkering},  {"icloud_get_document", Kind::perusing, Scene::perusing},
      {"imessage_get_attachment", Kind::peering, Scene::peering},
      {"imessage_search_messages", Kind::sifting, Scene::sifting},
      {"icloud_search_documents", Kind::rummaging, Scene::indexing},
  };
  for (const Case& c : cases) {
    const BrambleWork work = BrambleWork::forTool(c.tool);
    EXPECT_EQ(work.kind, c.kind) << c.tool;
    EXPECT_EQ(work.scenes(), std::vector<Scene>{c.scene}) << c.tool;
    // The scene stays the same when a tool ends and its result is weighed.
    EXPECT_EQ(BrambleWork::considering(c.tool).scenes(), std::vector<Scene>{c.scene}) << c.tool;
  }
  EXPECT_EQ((BrambleWork{Kind::pondering, {}}.scenes()),
            (std::vector<Scene>{Scene::thinking, Scene::pipe, Scene::fireside}));
}

TEST(BrambleWork, PhrasesRotateEveryThreeSeconds) {
  const BrambleWork rousing{Kind::rousing, {}};
  // Rousing has 24 phrases of 3 s, so 72000 s is slot 24000 and index 0. Three seconds more, or a
  // seed of 1, gives index 1; half a second less is slot 23999, index 23, the last phrase.
  const double cycle = 3.0 * 24 * 1000;  // a whole number of rotations after the reference date
  EXPECT_EQ(BrambleVerbs::phrase(rousing, 0, cycle), "Waking up");
  EXPECT_EQ(BrambleVerbs::phrase(rousing, 0, cycle + 3.0), "Finding his cap");
  EXPECT_EQ(BrambleVerbs::phrase(rousing, 1, cycle), "Finding his cap");
  EXPECT_EQ(BrambleVerbs::phrase(rousing, 0, cycle - 0.5), "Squaring his shoulders");
  // Considering has 14 phrases, so seed 14 in slot 0 wraps round to index 0.
  EXPECT_EQ(BrambleVerbs::phrase(BrambleWork::considering("x"), 14, 0.0), "Looking over what he found");

  // Indexed by the numeric value of Kind, so the sizes must stay in the enum's order, with
  // considering last.
  const size_t sizes[] = {24, 26, 28, 15, 14, 10, 17, 9, 10, 10, 14};
  for (int k = 0; k <= static_cast<int>(Kind::considering); ++k) {
    EXPECT_EQ(BrambleVerbs::phrases(BrambleWork{static_cast<Kind>(k), "t"}).size(), sizes[k]) << k;
  }
}

TEST(BrambleWork, SeedsAndShimmer) {
  EXPECT_EQ(workingLineSeed(-5), 5);
  EXPECT_EQ(workingLineSeed(977 + 3), 3);
  // The absolute value of the smallest int64_t does not fit in the type; its seed is 0, not the
  // remainder 779 that 2^63 leaves modulo 977.
  EXPECT_EQ(workingLineSeed(std::numeric_limits<int64_t>::min()), 0);

  struct Case {
    double t;
    double leading, peak, trailing;
  };
  // Stops are fractions of the text width, held between 0 and 1. Half way, the outer stops lie
  // 0.22 either side of the peak; 2.85 s is 0.75 s into the second 2.1 s cycle and repeats that
  // row.
  const std::vector<Case> cases{
      {0.0, 0.0, 0.0, 0.0},            // band centred just before the leading edge
      {0.75, 0.28, 0.5, 0.72},         // half way
      {1.5, 1.0, 1.0, 1.0},            // wholly past the trailing edge ...
      {2.0, 1.0, 1.0, 1.0},            // ... until the cycle restarts
      {2.1 + 0.75, 0.28, 0.5, 0.72},
  };
  for (const Case& c : cases) {
    const ShimmerStops s = shimmerStops(c.t);
    EXPECT_NEAR(s.leading, c.leading, 1e-9) << c.t;
    EXPECT_NEAR(s.peak, c.peak, 1e-9) << c.t;
    EXPECT_NEAR(s.trailing, c.trailing, 1e-9) << c.t;
  }
}

}  // namespace
}  // namespace halyard
