#include <gtest/gtest.h>

#include "tessel/server/stop_matcher/stop_matcher.h"

namespace tessel::server {
namespace {

struct Expect {
  const char* push;
  const char* passed;
  std::optional<std::string> stop;
};

void run(std::vector<std::string> stops, std::vector<Expect> steps, const char* tail_at_end = "") {
  StopMatcher m(std::move(stops));
  for (const auto& s : steps) {
    StopPush out = m.push(s.push);
    EXPECT_EQ(out.text, s.passed) << "push " << s.push;
    EXPECT_EQ(out.stop, s.stop) << "push " << s.push;
    EXPECT_EQ(out.stopped, s.stop.has_value()) << "push " << s.push;
  }
  EXPECT_EQ(m.take_pending(), tail_at_end);
}

TEST(StopMatcherTest, Sequences) {
  // Holds a possible start, completes across pushes, then stays quiet.
  run({"end"}, {{"the e", "the ", std::nullopt}, {"nd of it", "", "end"}, {"more", "", std::nullopt}});
  // Equal positions: the earlier listed stop wins; earlier positions win over list order.
  run({"ab", "a"}, {{"xab", "x", "ab"}});
  run({"b", "abc"}, {{"xabc", "x", "abc"}});
  // Split over three pushes, none of its bytes is ever passed on.
  run({"STOP"}, {{"go S", "go ", std::nullopt}, {"T", "", std::nullopt}, {"OP!", "", "STOP"}});
  // A prefix that never completes is released once ruled out, and at the end of the answer.
  run({"<end>"}, {{"a <en", "a ", std::nullopt}, {"d?", "<end?", std::nullopt}, {" <e", " ", std::nullopt}}, "<e");
  // Holding keeps the longest possible tail, overlapping starts included.
  run({"aab"}, {{"xaa", "x", std::nullopt}, {"a", "a", std::nullopt}, {"b", "", "aab"}});
  // A one-byte stop never causes holding.
  run({"\n"}, {{"abc", "abc", std::nullopt}, {"d\ne", "d", "\n"}});
  // Never cut inside a character.
  run({"n\xC3\xA9"}, {{"an", "a", std::nullopt}, {"\xC3\xA9", "", "n\xC3\xA9"}});
  run({"\xC3\xA9t\xC3\xA9"}, {{"x\xC3\xA9", "x", std::nullopt}, {"\xC3\xA9", "\xC3\xA9", std::nullopt}}, "\xC3\xA9");
}

TEST(StopMatcherTest, EmptyStopsMeanNoStops) {
  for (auto stops : {std::vector<std::string>{}, std::vector<std::string>{"", ""}}) {
    StopMatcher m(stops);
    EXPECT_FALSE(m.has_stops());
    StopPush out = m.push("anything at all");
    EXPECT_EQ(out.text, "anything at all");
    EXPECT_FALSE(out.stop.has_value());
    EXPECT_EQ(m.take_pending(), "");
  }
  // An empty string beside real stops is dropped, not matched at position 0.
  run({"", "zz"}, {{"abc", "abc", std::nullopt}});
}

TEST(StopMatcherTest, FirstStopInAWholeText) {
  struct Row {
    const char* text;
    std::vector<std::string> stops;
    std::optional<size_t> offset;
    const char* stop;
  };
  const Row rows[] = {
      {"say END now", {"END"}, 4, "END"},
      {"abcab", {"b", "ca"}, 1, "b"},        // the earliest offset wins over list order
      {"xab", {"ab", "a"}, 1, "ab"},         // on one offset the string listed first wins
      {"xab", {"", "a"}, 1, "a"},            // an empty string never matches
      {"nothing here", {"END", ""}, std::nullopt, ""},
      {"anything", {}, std::nullopt, ""},
  };
  for (const auto& row : rows) {
    auto hit = find_first_stop(row.text, row.stops);
    ASSERT_EQ(hit.has_value(), row.offset.has_value()) << row.text;
    if (!hit) continue;
    EXPECT_EQ(hit->offset, *row.offset) << row.text;
    EXPECT_EQ(*hit->stop, row.stop) << row.text;
  }
}

}  // namespace
}  // namespace tessel::server
