/*
 * Exercises the validation applied to a messages request: size bounds, parameter ranges, thinking
 * budget, tool names and the mapping of tool_choice. Two builders make small valid requests in
 * memory, and each test then spoils one thing at a time. The budget and tool name cases go through
 * the JSON reader instead, because the form in which a number was written matters there. Refusals
 * are compared as whole strings, so a change of wording or of the order of checks shows up here.
 */
#include "tessel/server/anthropic/checks.h"

#include <gtest/gtest.h>

namespace tessel::server::anthropic {
namespace {

// One user message whose content is a list of blocks. The model and max_tokens hold small accepted
// values, so a refusal comes from what the test itself puts in.
MessagesRequest with_blocks(std::vector<RawJson> blocks) {
  MessagesRequest r;
  r.model = "m";
  r.max_tokens = 1;
  AnthropicMessage message;
  message.role = "user";
  message.content.value = std::move(blocks);
  r.messages.push_back(std::move(message));
  return r;
}

MessagesRequest with_text(std::string text) {
  MessagesRequest r = with_blocks({});
  // Replaces the empty block list with a plain string, the other form that message content can
  // take.
  r.messages[0].content.value = std::move(text);
  return r;
}

// The decoded size of an audio block is estimated as 3/4 of its base64 text, and the token
// count as a third of the text bytes; both limits are inclusive.
TEST(MessagesChecks, BoundsAtTheirEdges) {
  // Places the base64 text under "source", the one position where it is measured.
  const auto audio = [](size_t length) {
    return RawJson{{"type", "input_audio"}, {"source", {{"data", std::string(length, 'A')}}}};
  };
  // (22369622 * 3) / 4 = 16777216: at the limit; two more characters pass it.
  EXPECT_TRUE(check_messages_bounds(with_blocks({audio(22'369'622)})).ok());
  // (22369624 * 3) / 4 = 16777218, two bytes over. The text block in front shows that the search
  // goes past the first block.
  auto over = check_messages_bounds(with_blocks({RawJson{{"type", "text"}, {"text", "x"}}, audio(22'369'624)}));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "input too large: field `input_audio` has 16777218 bytes, max is 16777216");
  // Audio data elsewhere than in "source" is not measured.
  EXPECT_TRUE(
      check_messages_bounds(with_blocks({RawJson{{"type", "input_audio"}, {"data", std::string(22'369'624, 'A')}}}))
          .ok());

  // 3145730 bytes divided by 3 gives 1048576 with the remainder dropped, which is exactly the
  // limit.
  EXPECT_TRUE(check_messages_bounds(with_text(std::string(3 * 1'048'576 + 2, 'a'))).ok());
  // The two text blocks hold 3145728 + 3 bytes, a third of which is 1048577. The ten bytes in the
  // image block must stay out of the sum, as they would raise the reported figure to 1048580.
  auto words = with_blocks({RawJson{{"type", "text"}, {"text", std::string(3 * 1'048'576, 'a')}},
                            RawJson{{"type", "image"}, {"text", std::string(10, 'a')}},
                            RawJson{{"type", "text"}, {"text", "abc"}}});
  auto too_many = check_messages_bounds(words);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().message(),
            "input too large: field `total_input_tokens_estimate` has 1048577, max is 1048576");

  MessagesRequest no_tools = with_text("a");
  // A list that is present but empty, as distinct from no list at all.
  no_tools.tools = std::vector<AnthropicTool>{};
  EXPECT_TRUE(check_messages_bounds(no_tools).ok());
  EXPECT_TRUE(normalized_tools(no_tools).empty()) << "an empty list is no tools";
}

// Faults pile up on one request from the last check to the first. Earlier faults stay in place, so
// each new message proves that its check runs before those already failing: max_tokens, then
// temperature, top_p and top_k.
TEST(MessagesChecks, ParameterChecksInOrder) {
  MessagesRequest r = with_text("a");
  EXPECT_FALSE(parameter_refusal(r));
  r.sampling.temperature = 1.0f;
  r.sampling.top_p = 0.0f;
  EXPECT_FALSE(parameter_refusal(r)) << "the bounds are inclusive";
  r.sampling.top_k = 0;
  EXPECT_EQ(parameter_refusal(r), "top_k must be >= 1");
  r.sampling.top_p = -0.5f;
  EXPECT_EQ(parameter_refusal(r), "top_p must be in [0.0, 1.0]");
  r.sampling.temperature = 1.5f;
  EXPECT_EQ(parameter_refusal(r), "temperature must be in [0.0, 1.0]");
  r.max_tokens = 0;
  EXPECT_EQ(parameter_refusal(r), "max_tokens must be > 0");
  // A fresh request with no other fault, so this shows that an empty list is refused but not where
  // that check stands in the order.
  MessagesRequest empty = with_text("a");
  empty.messages.clear();
  EXPECT_EQ(parameter_refusal(empty), "messages must not be empty");
}

// Values read from the body as a client sends them: a budget far out of range reads as a
// float or a 64-bit integer, and each is refused by the field's name.
TEST(MessagesChecks, ThinkingBudgetAndToolNamesAreInRange) {
  // The upper bound is the largest unsigned 32-bit value; 4294967296 below is the first one past
  // it.
  const std::string budget = "thinking.budget_tokens: Input should be a whole number from 1 to 4294967295";
  struct Case {
    std::string fields;
    // No value means that the request is accepted.
    std::optional<std::string> refusal;
  } cases[] = {
      {R"("thinking":{"type":"enabled","budget_tokens":1024})", std::nullopt},
      {R"("thinking":{"type":"enabled","budget_tokens":4294967295})", std::nullopt},
      {R"("thinking":{"type":"disabled"})", std::nullopt},
      {R"("thinking":null)", std::nullopt},
      {R"("thinking":{"type":"enabled","budget_tokens":-9223372036854775809})", budget},
      {R"("thinking":{"type":"enabled","budget_tokens":1e308})", budget},
      {R"("thinking":{"type":"enabled","budget_tokens":1.8e19})", budget},
      {R"("thinking":{"type":"enabled","budget_tokens":18000000000000000000})", budget},
      {R"("thinking":{"type":"enabled","budget_tokens":4294967296})", budget},
      {R"("thinking":{"type":"enabled","budget_tokens":0})", budget},
      {R"("thinking":{"type":"enabled","budget_tokens":-1})", budget},
      {R"("thinking":{"type":"enabled","budget_tokens":2048.0})", budget},
      {R"("thinking":{"type":"enabled","budget_tokens":"2048"})", budget},
      {R"("thinking":"enabled")", "thinking: Input should be an object"},
      {R"("tools":[{"name":"get_weather"},{"name":"a\u0000b"}])",
       "tools.1.name holds the control character U+0000; a tool name is printable text"},
      {R"("tools":[{"name":"a\nb"}])", "tools.0.name holds the control character U+000A; a tool name is printable text"},
      {R"("tools":[{"name":"caf\u00e9-\u2603"}])", std::nullopt},
  };
  for (const auto& c : cases) {
    // The fields are spliced in as raw JSON so that each number keeps its written form. For
    // example, 2048.0 is refused although it is whole, because it is written as a float, and
    // -9223372036854775809 lies one below the signed 64-bit minimum.
    auto r = read_messages_request(R"({"model":"m","max_tokens":8,"messages":[{"role":"user","content":"hi"}],)" +
                                   c.fields + "}");
    // Reading has to succeed even for the bad values: the reader lets them through, and the
    // refusal is left to parameter_refusal.
    ASSERT_TRUE(r.ok()) << c.fields;
    EXPECT_EQ(parameter_refusal(*r), c.refusal) << c.fields;
  }
}

TEST(MessagesChecks, ToolChoiceMapping) {
  using Kind = engine::NormalizedToolChoice::Kind;
  // The result has two layers: the call succeeds, and the optional inside it is empty because the
  // client made no choice.
  EXPECT_FALSE(map_tool_choice(std::nullopt).value());
  // A name sent along with "auto" does not cause a refusal.
  EXPECT_EQ(map_tool_choice(AnthropicToolChoice{"auto", "ignored"}).value()->kind, Kind::Auto);
  EXPECT_EQ(map_tool_choice(AnthropicToolChoice{"any", std::nullopt}).value()->kind, Kind::Required);
  auto named = map_tool_choice(AnthropicToolChoice{"tool", "f"}).value();
  EXPECT_EQ(named->kind, Kind::Named);
  EXPECT_EQ(named->name, "f");
  EXPECT_EQ(map_tool_choice(AnthropicToolChoice{"tool", std::nullopt}).error(),
            "tool_choice with type=tool requires a name field");
  EXPECT_EQ(map_tool_choice(AnthropicToolChoice{"none", std::nullopt}).error(),
            "unsupported tool_choice type: \"none\"; expected auto, any, or tool");
  // The type is echoed with its quote, backslash and line break escaped, so client text cannot
  // break out of the quotes in the message.
  EXPECT_EQ(map_tool_choice(AnthropicToolChoice{"a\"b\\c\n", std::nullopt}).error(),
            "unsupported tool_choice type: \"a\\\"b\\\\c\\n\"; expected auto, any, or tool");
}

}  // namespace
}  // namespace tessel::server::anthropic
