#include "quarry/setup/dialogue.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quarry::setup {
namespace {

TEST(DialogueTest, PromptShowsTheDefaultAndTrimsTheAnswer) {
  std::istringstream in("  typed \n\n");
  std::ostringstream out;
  Dialogue dialogue(in, out);
  EXPECT_EQ(*dialogue.prompt("folder", "~/Documents"), "typed");
  EXPECT_EQ(*dialogue.prompt("token", ""), "");
  EXPECT_EQ(out.str(), "folder [~/Documents]: token: ");
  EXPECT_FALSE(dialogue.input_ended());
  EXPECT_EQ(*dialogue.prompt("again", "d"), "d");  // end of input
  EXPECT_TRUE(dialogue.input_ended());
  EXPECT_EQ(*dialogue.prompt("more", "e"), "e");
  EXPECT_EQ(out.str(), "folder [~/Documents]: token: again [d]: \nmore [e]: \n");
}

TEST(DialogueTest, YesNoAnswers) {
  struct Case {
    const char* line;
    bool default_yes;
    bool answer;
  } cases[] = {
      {"y", false, true},      {"YES", false, true},  {"Yes", false, true}, {"n", true, false},
      {"No", true, false},     {"", true, true},      {"", false, false},   {"maybe", true, true},
      {"maybe", false, false}, {"yep", false, false}, {" y ", false, true},
  };
  for (const auto& c : cases) {
    std::istringstream in(std::string(c.line) + "\n");
    std::ostringstream out;
    Dialogue dialogue(in, out);
    EXPECT_EQ(*dialogue.ask_yes_no("Go?", c.default_yes), c.answer) << c.line;
    EXPECT_EQ(out.str(), c.default_yes ? "Go? (Y/n): " : "Go? (y/N): ");
  }
}

TEST(DialogueTest, LastLineWithoutLineFeedEndsTheInput) {
  std::istringstream in("last");
  std::ostringstream out;
  Dialogue dialogue(in, out);
  EXPECT_EQ(*dialogue.prompt("a", "x"), "last");
  EXPECT_TRUE(dialogue.input_ended());
}

TEST(DialogueTest, BrokenStreamsAreErrors) {
  std::istringstream in("a\n");
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  Dialogue closed_out(in, out);
  EXPECT_EQ(closed_out.prompt("a", "").error().display(), "could not write to standard output");

  std::istringstream broken("a\n");
  broken.setstate(std::ios::badbit);
  std::ostringstream fine;
  Dialogue closed_in(broken, fine);
  EXPECT_EQ(closed_in.prompt("a", "").error().display(), "could not read standard input");
}

}  // namespace
}  // namespace quarry::setup
