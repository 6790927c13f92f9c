#include "tessel/server/anthropic/request.h"

#include <gtest/gtest.h>

namespace tessel::server::anthropic {
namespace {

using common::json::JsonErrorKind;

MessagesRequest read_ok(const std::string& body) {
  auto r = read_messages_request(body);
  EXPECT_TRUE(r.ok()) << body << " -> " << (r.ok() ? "" : r.error().text_with_path());
  return r.ok() ? std::move(r).value() : MessagesRequest{};
}

TEST(MessagesRequestReader, MinimalBodyLeavesEverythingElseAbsent) {
  auto r = read_ok(R"({"model":"m","max_tokens":16,"messages":[]})");
  EXPECT_EQ(r.model, "m");
  EXPECT_EQ(r.max_tokens, 16u);
  EXPECT_TRUE(r.messages.empty());
  EXPECT_FALSE(r.stream);
  EXPECT_TRUE(r.extra.empty());
  EXPECT_FALSE(r.system || r.sampling.temperature || r.sampling.top_p || r.sampling.top_k || r.tools || r.tool_choice || r.stop_sequences ||
               r.metadata);
}

// Null stands for absence in every optional member; an integer temperature reads as a float;
// metadata and unknown keys are kept for the handler's log, a repeated unknown key by its last
// value.
TEST(MessagesRequestReader, NullsNumbersMetadataAndUnknownKeys) {
  auto nulls = read_ok(R"({"model":"m","max_tokens":1,"messages":[],"system":null,"temperature":null,"top_p":null,
      "top_k":null,"tools":null,"tool_choice":null,"stop_sequences":null,"metadata":null})");
  EXPECT_FALSE(nulls.system || nulls.sampling.temperature || nulls.sampling.top_p || nulls.sampling.top_k || nulls.tools || nulls.tool_choice ||
               nulls.stop_sequences || nulls.metadata);

  auto r = read_ok(R"({"model":"m","max_tokens":4294967295,"messages":[],"temperature":1,"top_p":0.5,"top_k":4294967295,
      "stream":true,"metadata":{"user_id":"u"},"thinking":{"type":"enabled"},"service_tier":"auto","service_tier":"x",
      "stop_sequences":["a",""]})");
  EXPECT_EQ(r.max_tokens, 4294967295u);
  EXPECT_EQ(r.sampling.temperature, 1.0f);
  EXPECT_EQ(r.sampling.top_p, 0.5f);
  EXPECT_EQ(r.sampling.top_k, 4294967295u);
  EXPECT_TRUE(r.stream);
  EXPECT_EQ(r.metadata->dump(), R"({"user_id":"u"})");
  EXPECT_EQ(r.extra.dump(), R"({"thinking":{"type":"enabled"},"service_tier":"x"})");
  EXPECT_EQ(*r.stop_sequences, (std::vector<std::string>{"a", ""}));
}

TEST(MessagesRequestReader, ContentSystemToolsAndChoiceInBothForms) {
  auto r = read_ok(R"({"model":"m","max_tokens":1,
      "system":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}],
      "messages":[{"role":"user","content":[{"type":"text","text":"a","x":1},{"type":"image","source":{}},
          {"type":"text","text":"b"},{"type":"text","text":7},5]},
        ["assistant","plain"],{"role":"anything","content":"c","name":"skipped"}],
      "tools":[{"name":"f","type":"custom"},{"name":"g","description":null,"input_schema":{"z":1,"a":2}},["h","d",{}],["i"]],
      "tool_choice":["tool","f"]})");
  EXPECT_EQ(r.system->as_text(), "ab");
  ASSERT_EQ(r.messages.size(), 3u);
  const auto* blocks = r.messages[0].content.parts();
  ASSERT_NE(blocks, nullptr);
  EXPECT_EQ(blocks->size(), 5u);
  EXPECT_EQ((*blocks)[0].dump(), R"({"type":"text","text":"a","x":1})");
  EXPECT_EQ(r.messages[0].content.as_text(), "ab");
  EXPECT_EQ(r.messages[1].role, "assistant");
  EXPECT_EQ(r.messages[1].content.as_text(), "plain");
  EXPECT_EQ(r.messages[2].role, "anything");
  const auto& tools = *r.tools;
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_TRUE(tools[0].input_schema.is_null());
  EXPECT_FALSE(tools[1].description);
  EXPECT_EQ(tools[1].input_schema.dump(), R"({"z":1,"a":2})");
  EXPECT_EQ(tools[2].description, "d");
  EXPECT_EQ(tools[3].name, "i");
  EXPECT_EQ(r.tool_choice->type, "tool");
  EXPECT_EQ(r.tool_choice->name, "f");
  EXPECT_FALSE(read_ok(R"({"model":"m","max_tokens":1,"messages":[],"tool_choice":{"type":"any","name":null}})")
                   .tool_choice->name);
}

struct ErrorCase {
  const char* body;
  const char* expected;  // the path, message and position
  JsonErrorKind kind = JsonErrorKind::Data;
};

class MessagesRequestErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(MessagesRequestErrors, HaveTheExactText) {
  auto r = read_messages_request(GetParam().body);
  ASSERT_FALSE(r.ok()) << GetParam().body;
  EXPECT_EQ(r.error().text_with_path(), GetParam().expected) << GetParam().body;
  EXPECT_EQ(r.error().kind, GetParam().kind) << GetParam().body;
}

INSTANTIATE_TEST_SUITE_P(
    Table, MessagesRequestErrors,
    ::testing::Values(
        ErrorCase{R"([])", "invalid type: sequence, expected struct MessagesRequest at line 1 column 0"},
        ErrorCase{R"({})", "missing field `model` at line 1 column 2"},
        ErrorCase{R"({"messages":[]})", "missing field `model` at line 1 column 15"},
        ErrorCase{R"({"model":"m","messages":[]})", "missing field `max_tokens` at line 1 column 27"},
        ErrorCase{R"({"model":"m","max_tokens":1})", "missing field `messages` at line 1 column 28"},
        ErrorCase{R"({"model":"m","max_tokens":1,"messages":[],"model":"n"})",
                  "duplicate field `model` at line 1 column 49"},
        ErrorCase{R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":"a","role":"x"}]})",
                  "messages[0]: duplicate field `role` at line 1 column 75"},
        ErrorCase{R"({"model":"m","max_tokens":1,"messages":[],"tools":[{"name":"f","name":"g"}]})",
                  "tools[0]: duplicate field `name` at line 1 column 69"},
        ErrorCase{R"({"model":"m","max_tokens":1,"messages":[],"stream":null})",
                  "stream: invalid type: null, expected a boolean at line 1 column 55"},
        ErrorCase{R"({"model":"m","max_tokens":-1,"messages":[]})",
                  "max_tokens: invalid value: integer `-1`, expected u32 at line 1 column 28"},
        ErrorCase{R"({"model":"m","max_tokens":1.5,"messages":[]})",
                  "max_tokens: invalid type: floating point `1.5`, expected u32 at line 1 column 29"},
        ErrorCase{R"({"model":"m","max_tokens":16.0,"messages":[]})",
                  "max_tokens: invalid type: floating point `16.0`, expected u32 at line 1 column 30"},
        ErrorCase{R"({"model":"m","max_tokens":1,"messages":[],"top_k":4294967296})",
                  "top_k: invalid value: integer `4294967296`, expected u32 at line 1 column 60"},
        ErrorCase{R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":5}]})",
                  "messages[0].content: data did not match any variant of untagged enum AnthropicContent at line 1 "
                  "column 66"},
        ErrorCase{R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":{"type":"text","text":"a"}}]})",
                  "messages[0].content: data did not match any variant of untagged enum AnthropicContent at line 1 "
                  "column 91"},
        ErrorCase{R"({"model":"m","max_tokens":1,"messages":[],"system":7})",
                  "system: data did not match any variant of untagged enum AnthropicSystem at line 1 column 52"},
        ErrorCase{R"({"model":"m","max_tokens":1,"messages":[{"content":"hi"}]})",
                  "messages[0]: missing field `role` at line 1 column 56"},
        ErrorCase{R"({"model":"m","max_tokens":1,"messages":[{"role":"user"}]})",
                  "messages[0]: missing field `content` at line 1 column 55"},
        ErrorCase{
            R"({"model":"m","max_tokens":1,"messages":[["user"]]})",
            "messages[0]: invalid length 1, expected struct AnthropicMessage with 2 elements at line 1 column 48"},
        ErrorCase{R"({"model":"m","max_tokens":1,"messages":[["user","a","b"]]})",
                  "messages[0]: invalid length 3, expected fewer elements in array at line 1 column 56"},
        ErrorCase{R"({"model":"m","max_tokens":1,"messages":[5]})",
                  "messages[0]: invalid type: integer `5`, expected struct AnthropicMessage at line 1 column 41"},
        ErrorCase{R"({"model":"m","max_tokens":1,"messages":[],"tools":[[]]})",
                  "tools[0]: invalid length 0, expected struct AnthropicTool with 3 elements at line 1 column 53"},
        ErrorCase{R"({"model":"m","max_tokens":1,"messages":[],"tools":[["f","d",{},1]]})",
                  "tools[0]: invalid length 4, expected fewer elements in array at line 1 column 65"},
        ErrorCase{R"({"model":"m","max_tokens":1,"messages":[],"tools":[{"description":"d"}]})",
                  "tools[0]: missing field `name` at line 1 column 70"},
        ErrorCase{R"({"model":"m","max_tokens":1,"messages":[],"tools":"f"})",
                  "tools: invalid type: string \"f\", expected a sequence at line 1 column 53"},
        ErrorCase{R"({"model":"m","max_tokens":1,"messages":[],"tool_choice":[]})",
                  "tool_choice: invalid length 0, expected struct AnthropicToolChoice with 2 elements at line 1 column "
                  "58"},
        ErrorCase{R"({"model":"m","max_tokens":1,"messages":[],"tool_choice":["tool","f",1]})",
                  "tool_choice: invalid length 3, expected fewer elements in array at line 1 column 70"},
        ErrorCase{
            R"({"model":"m","max_tokens":1,"messages":[],"tool_choice":"auto"})",
            "tool_choice: invalid type: string \"auto\", expected struct AnthropicToolChoice at line 1 column 62"},
        ErrorCase{R"({"model":"m","max_tokens":1,"messages":[],"tool_choice":{"name":"f"}})",
                  "tool_choice: missing field `type` at line 1 column 68"},
        ErrorCase{R"({"model":"m","max_tokens":1,"messages":[],"stop_sequences":["a",null]})",
                  "stop_sequences[1]: invalid type: null, expected a string at line 1 column 68"},
        ErrorCase{R"({"model":"m","max_tokens":1,"messages":[],"temperature":"0"})",
                  "temperature: invalid type: string \"0\", expected f32 at line 1 column 59"},
        ErrorCase{R"({"model":"m","max_tokens":1,"messages":[)",
                  "messages: EOF while parsing a list at line 1 column 40", JsonErrorKind::Eof}));

}  // namespace
}  // namespace tessel::server::anthropic
