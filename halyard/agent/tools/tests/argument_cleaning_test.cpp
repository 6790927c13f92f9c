/*
 * Checks that control markup left in tool arguments is cut off, and that arguments which don't
 * parse to an object read as an empty one.
 */
#include <gtest/gtest.h>

#include "halyard/agent/tools/argument_cleaning.h"

namespace halyard {
namespace {

using Json = nlohmann::json;

TEST(ArgumentCleaningTest, TextsAreCutBeforeControlMarkupAndTrimmed) {
  struct Case {
    Json in, out;
  };
  // A text stays as it was when cutting or trimming would leave nothing, as with a lone marker or
  // blanks. Numbers, null and arrays pass unchanged, even with markup inside the array.
  const std::vector<Case> cases{
      {"Groceries<|channel>thought more", "Groceries"},
      {"  Groceries \n", "Groceries"},
      {"A<tool_call|>B<|tool_call>C", "A"},
      {"Plan:thought\nhidden", "Plan"},
      {"line one\n<|end|>", "line one"},
      {"<|tool_call>", "<|tool_call>"},
      {"   ", "   "},
      {"", ""},
      {42, 42},
      {Json::array({"a<|channel>"}), Json::array({"a<|channel>"})},
      {nullptr, nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(stripControlTokens(c.in), c.out) << c.in.dump();
}

TEST(ArgumentCleaningTest, ArgumentsThatAreNotAnObjectReadAsNone) {
  for (const char* text : {"not json", "[1,2]", "\"text\"", "", "{\"a\":"}) EXPECT_EQ(cleanedArguments(text), Json::object()) << text;
  EXPECT_EQ(cleanedArguments(R"({"title":"Shopping<|channel>x","n":3})"), (Json{{"title", "Shopping"}, {"n", 3}}));
}

}  // namespace
}  // namespace halyard
