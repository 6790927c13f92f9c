/*
 * Checks how JSON is recovered from a model's free text: cutting out the first complete value,
 * telling a code fence from prose before it, and reading a bare object as a tool call. Text that
 * yields nothing gives an empty optional, and arguments of the wrong kind are also logged as a
 * warning.
 */
#include "tessel/server/completion/json_output.h"

#include <gtest/gtest.h>

#include "common/log.h"

namespace tessel::server::completion {
namespace {

TEST(ExtractTopLevelJsonValue, FindsTheFirstCompleteValue) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  // The result is the matching slice of the input with its spacing kept, not a re-serialised
  // value. Scalars count as values too, so a number or literal in prose is found.
  const Case cases[] = {
      {"```json\n{\"a\": 1}\n```", "{\"a\": 1}"},
      {"```\n[1, 2]\n```", "[1, 2]"},
      {"Sure! Here it is: {\"a\": [1, {\"b\": 2}]} Hope that helps.", "{\"a\": [1, {\"b\": 2}]}"},
      {R"({"a": "}"})", R"({"a": "}"})"},              // braces inside strings do not count
      {R"({"a": "\"}"})", R"({"a": "\"}"})"},          // nor an escaped quote
      {R"({"a": [1, 2] trailing)", R"("a")"},          // unclosed: the search resumes inside it
      {"[{\"k\": \"]\"}]", "[{\"k\": \"]\"}]"},
      {"total: -12.5e3 units", "-12.5e3"},
      {"-x then 5", "5"},                              // a minus needs a digit after it
      {"it is true.", "true"},
      {"nope", std::nullopt},                          // not a literal, and nothing after it
      {"   \n ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_top_level_json_value(c.text), c.want) << c.text;
  }
}

TEST(FencePrefix, TellsFencesAndWhiteSpaceFromProse) {
  EXPECT_TRUE(is_fence_prefix(""));
  EXPECT_TRUE(is_fence_prefix(" \n"));
  EXPECT_TRUE(is_fence_prefix("```json\n"));
  EXPECT_TRUE(is_fence_prefix("  ```\n"));
  EXPECT_FALSE(is_fence_prefix("Here you go: "));
  // Only a json tag or no tag counts as a fence; another language's tag is treated as prose.
  EXPECT_FALSE(is_fence_prefix("```python\n"));
  // Offsets are in bytes from the start of the text: "Here: " takes 0 to 5, so the brace is at 6.
  EXPECT_EQ(json_value_start("Here: {"), 6u);
  EXPECT_EQ(json_value_start("Hi!"), std::nullopt);
  EXPECT_EQ(json_value_start("```json\n{"), 8u);  // the fence's letters begin no value
  EXPECT_EQ(json_value_start("```jso"), std::nullopt);
}

TEST(BareJsonToToolCall, NeedsANameAndObjectArguments) {
  struct Case {
    const char* text;
    bool call;
    const char* name;
    const char* arguments;
    const char* warning;
  };
  // Arguments may be an object or a string that decodes to one: "{}" passes, "[1]" decodes but is
  // an array, and 3 is neither. A missing or empty name, or missing arguments, gives no call.
  const Case cases[] = {
      {R"( {"name": "get_weather", "arguments": {"city": "Oslo", "days": 2}} )", true, "get_weather",
       R"({"city":"Oslo","days":2})", nullptr},
      {R"({"name": "ping", "arguments": "{}"})", true, "ping", "{}", nullptr},
      {R"({"name": "ping", "arguments": "[1]"})", false, "", "", "did not decode to a JSON object"},
      {R"({"name": "ping", "arguments": 3})", false, "", "", "is neither object nor string"},
      {R"({"name": "", "arguments": {}})", false, "", "", nullptr},
      {R"({"arguments": {}})", false, "", "", nullptr},
      {R"({"name": "ping"})", false, "", "", nullptr},
      {R"(["ping"])", false, "", "", nullptr},
      {"not json", false, "", "", nullptr},
  };
  for (const auto& c : cases) {
    // A fresh capture per case keeps one row's warning from satisfying the next row's check.
    common::LogCapture capture;
    auto call = bare_json_to_tool_call(c.text);
    ASSERT_EQ(call.has_value(), c.call) << c.text;
    if (call) {
      EXPECT_EQ(call->name, c.name);
      EXPECT_EQ(call->arguments.dump(), c.arguments);
      EXPECT_EQ(call->id.rfind("call_", 0), 0u);
      // The prefix "call_" takes 5 characters, leaving 32 for the rest of the id.
      EXPECT_EQ(call->id.size(), 37u);
    }
    if (c.warning) {
      EXPECT_TRUE(capture.contains(common::LogLevel::Warn, c.warning)) << c.text;
    }
  }
}

}  // namespace
}  // namespace tessel::server::completion
