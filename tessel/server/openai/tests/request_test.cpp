/*
 * Feeds JSON text to read_chat_request and checks the struct or the error that comes back, without
 * a server or a model. Accepted bodies go through read_ok, which reports a failed read and hands
 * the test a default request. Refused bodies sit in a table of ErrorCase rows that one
 * parameterised test runs. Error texts are compared whole, path and column included, so a change
 * of wording or of reading order shows up here. One test goes a step further and passes the parsed
 * request to refuse_unknown_fields, which judges the keys the reader did not know.
 */
#include "tessel/server/openai/request.h"

#include <gtest/gtest.h>

#include "common/log.h"

namespace tessel::server::openai {
namespace {

using common::json::JsonErrorKind;

// EXPECT rather than ASSERT, because a failed ASSERT returns without a value and so compiles only
// in void functions. After a failed read the caller goes on with a default request, so further
// failures in the same test can be mere consequences of the first.
ChatCompletionsRequest read_ok(const std::string& body) {
  auto r = read_chat_request(body);
  EXPECT_TRUE(r.ok()) << body << " -> " << (r.ok() ? "" : r.error().text_with_path());
  return r.ok() ? std::move(r).value() : ChatCompletionsRequest{};
}

TEST(ChatRequest, MinimalBodyLeavesEverythingElseAbsent) {
  auto r = read_ok(R"({"model": "m", "messages": []})");
  EXPECT_EQ(r.model, "m");
  EXPECT_TRUE(r.messages.empty());
  EXPECT_FALSE(r.stream);
  EXPECT_TRUE(r.extra_fields.empty());
  EXPECT_FALSE(r.stop || r.tools || r.tool_choice || r.response_format || r.logit_bias || r.sampling.temperature ||
               r.sampling.top_k || r.max_tokens || r.sampling.seed || r.stream_options || r.logprobs || r.echo || r.max_ctx || r.kv_quant);
}

TEST(ChatRequest, ScalarsNullsAndUnknownKeys) {
  // The seed is 2^64 - 1, the largest u64, and would not survive a detour through a double or a
  // signed integer. The integer 1 is accepted for the float temperature, and max_ctx takes a
  // negative number.
  auto r = read_ok(R"({"model": "m", "messages": [], "echo": null, "logprobs": null, "enable_thinking": null,
      "temperature": 1, "max_ctx": -5, "seed": 18446744073709551615, "top_logprobs": 20, "stream": true,
      "n": 1, "user": "u", "n": 2, "functions": null, "stream_options": {"include_usage": true}})");
  // For these fields null means the same as leaving the key out. That is not a general rule: the
  // error table has rows where null is refused for `stream`, `messages` and `include_usage`.
  EXPECT_FALSE(r.echo || r.logprobs || r.enable_thinking);
  EXPECT_EQ(r.sampling.temperature, 1.0f);
  EXPECT_EQ(r.max_ctx, -5);
  EXPECT_EQ(r.sampling.seed, 18446744073709551615ull);
  EXPECT_TRUE(r.stream);
  EXPECT_TRUE(r.stream_options->include_usage);
  // A repeated unknown key keeps its last value; "functions" is kept for the handler to refuse.
  EXPECT_EQ(r.extra_fields.dump(), R"({"n":2,"user":"u","functions":null})");
}

TEST(ChatRequest, MessagesContentAndToolCalls) {
  // Each message has another accepted shape: null content beside an unknown key, content as a
  // list, a message written as an array, tool calls with and without their optional keys, and a
  // tool's answer.
  auto r = read_ok(R"({"model": "m", "messages": [
      {"role": "system", "content": null, "functions": [1]},
      {"role": "user", "content": [5, "x", {"type": "text", "text": "hi", "a": 1}]},
      ["user", "hello"],
      {"role": "assistant", "tool_calls": [{"function": {"name": "f"}}, {"id": "c", "type": "t",
          "function": {"name": "g", "arguments": "{\"b\":1}"}}]},
      {"role": "tool", "tool_call_id": "c", "name": "g", "content": "ok"}]})");
  ASSERT_EQ(r.messages.size(), 5u);
  EXPECT_FALSE(r.messages[0].content);
  // ASSERT guards the pointer because the lines below dereference it.
  const auto* parts = r.messages[1].content->parts();
  ASSERT_NE(parts, nullptr);
  // Parts are kept as raw JSON with no check of their shape: the bare 5 and "x" count as parts,
  // and the unknown key "a" and the key order survive.
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[2].dump(), R"({"type":"text","text":"hi","a":1})");
  // An array is read by position, role first and content second. Two of the five elements are
  // enough here, while the empty array in the error table fails with `invalid length 0`.
  EXPECT_EQ(r.messages[2].role, "user");
  EXPECT_EQ(*r.messages[2].content->text(), "hello");
  const auto& calls = *r.messages[3].tool_calls;
  // A call without `arguments` gets an empty string, neither an error nor "{}".
  EXPECT_EQ(calls[0].function.arguments, "");
  EXPECT_FALSE(calls[0].id);
  // Arguments stay text: one level of JSON escaping is undone and the result is not parsed. An
  // object in this place is refused, as a row of the error table shows.
  EXPECT_EQ(calls[1].function.arguments, R"({"b":1})");
  EXPECT_EQ(r.messages[4].tool_call_id, "c");
}

TEST(ChatRequest, StopToolsChoiceAndFormats) {
  // A single string and a list leave to_list in the same form, so a caller need not ask which one
  // was sent.
  EXPECT_EQ(read_ok(R"({"model":"m","messages":[],"stop":"x"})").stop->to_list(), std::vector<std::string>{"x"});
  EXPECT_EQ(read_ok(R"({"model":"m","messages":[],"stop":["x","y"]})").stop->to_list(),
            (std::vector<std::string>{"x", "y"}));
  // An empty list still counts as a given `stop`, so the optional is set but lists no strings.
  EXPECT_TRUE(read_ok(R"({"model":"m","messages":[],"stop":[]})").stop->to_list().empty());

  // Reading checks shape, not meaning: the tool type "x" and the tool choice "whatever" are both
  // let through.
  auto tools = read_ok(R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f",
      "parameters":{"z":1,"a":{"y":2,"b":3}}}}, {"type":"x","function":{"name":"g"}}],
      "tool_choice":"whatever", "logit_bias": {"5": 1.5, "05": -1}})");
  // "z" stays before "a", and "y" before "b": the keys keep the order of the body and are not
  // sorted.
  EXPECT_EQ(tools.tools->at(0).function.parameters.dump(), R"({"z":1,"a":{"y":2,"b":3}})");
  // Parameters that were left out are a JSON null, not an empty object.
  EXPECT_TRUE(tools.tools->at(1).function.parameters.is_null());
  EXPECT_EQ(std::get<std::string>(tools.tool_choice->value), "whatever");
  // Keys are kept as text, so "5" and "05" are two entries although both read as the number 5.
  EXPECT_EQ(tools.logit_bias->at("05"), -1.0f);

  auto named = read_ok(R"({"model":"m","messages":[],"tool_choice":{"type":"function","function":{"name":"f"}}})");
  // std::get throws when the variant holds another alternative, so this line also checks that the
  // object form was recognised.
  EXPECT_EQ(std::get<NamedToolChoice>(named.tool_choice->value).function.name, "f");

  // `type` comes last here, after the part whose reading depends on it, so the reader has to keep
  // the earlier keys until the type is known. The key "extra" is ignored.
  auto schema = read_ok(R"({"model":"m","messages":[],"response_format":{"json_schema":{"name":"s",
      "schema":{"q":1,"b":2}},"extra":1,"type":"json_schema"}})");
  // The request is held in a named variable because this reference points into it; bound through
  // the temporary result of read_ok, it would dangle after the statement.
  const auto& spec = std::get<ResponseFormat::JsonSchema>(schema.response_format->value).json_schema;
  EXPECT_EQ(spec.name, "s");
  // Left out, `strict` is false; given as null it is an error, as the table shows.
  EXPECT_FALSE(spec.strict);
  EXPECT_EQ(spec.schema.dump(), R"({"q":1,"b":2})");

  auto null_schema = read_ok(R"({"model":"m","messages":[],"response_format":{"type":"json_schema",
      "json_schema":{"name":"s","schema":null,"strict":true}}})");
  const auto& null_spec = std::get<ResponseFormat::JsonSchema>(null_schema.response_format->value).json_schema;
  // A null schema counts as given and stays null, whereas a body without the key fails with a
  // missing field.
  EXPECT_TRUE(null_spec.schema.is_null());
  EXPECT_TRUE(null_spec.strict);

  // With the type "text" the `json_schema` key is not judged, so even the number 5 is accepted
  // there.
  auto text = read_ok(R"({"model":"m","messages":[],"response_format":{"type":"text","json_schema":5}})");
  EXPECT_TRUE(std::holds_alternative<ResponseFormat::Text>(text.response_format->value));
  // The array form has the type as its first element and the variant's content after it.
  // "json_object" needs no content, so one element is enough; `["json_schema"]` fails with length
  // 0, since the type itself is not counted.
  auto object = read_ok(R"({"model":"m","messages":[],"response_format":["json_object"]})");
  EXPECT_TRUE(std::holds_alternative<ResponseFormat::JsonObject>(object.response_format->value));
}

TEST(ChatRequest, UnknownTopLevelKeysAreRefusedOrLogged) {
  // Puts the log level back when the test ends, also when an ASSERT returns early. The member
  // initialiser reads the old level, so the object must exist before the level is changed.
  struct RestoreLevel {
    common::LogLevel saved = common::min_log_level();
    ~RestoreLevel() { common::set_min_log_level(saved); }
  } restore;
  common::set_min_log_level(common::LogLevel::Debug);
  common::LogCapture capture;
  // Top-level keys are what counts: `functions` inside a message causes neither a refusal nor one
  // of the two log events.
  auto plain = read_ok(R"({"model":"m","messages":[{"role":"user","functions":1}],"n":2,"user":"u"})");
  EXPECT_FALSE(refuse_unknown_fields(plain));
  auto events = capture.find("chat_completions: ignoring unknown request field");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, common::LogLevel::Debug);
  EXPECT_EQ(*events[0].field("field"), "n");
  EXPECT_EQ(*events[1].field("field"), "user");

  // The presence of the key is enough to refuse, whatever its value: null, an empty list and an
  // object all get the same text.
  for (const char* value : {"null", "[]", R"({"name":"f"})"}) {
    auto functions = read_ok(std::string(R"({"model":"m","messages":[],"functions":)") + value + "}");
    EXPECT_EQ(refuse_unknown_fields(functions),
              "field `functions` is not supported; describe the functions in `tools` instead, or remove the field "
              "from your request");
  }
}

struct ErrorCase {
  const char* body;
  // A plain value is reported at its last character, counted from 1: in
  // `{"model":"m","messages":[],"stream":null}` the null fills columns 37 to 40 and the error says
  // 40. A missing top-level field is reported at the closing brace, so `{}` gives column 2. A list
  // or object where a plain type belongs is reported before its opening bracket is consumed:
  // `"logit_bias":[` opens at column 41 and the error says 40.
  const char* expected;  // the path, message and position
  // The default suits a value of the wrong shape or range. Rows for broken or cut-off JSON name
  // Eof or Syntax, unless a shape error comes earlier in the body.
  JsonErrorKind kind = JsonErrorKind::Data;
};

class ChatRequestErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ChatRequestErrors, HaveTheExactText) {
  auto r = read_chat_request(GetParam().body);
  // ASSERT, because error() is read below and belongs to a failed read.
  ASSERT_FALSE(r.ok()) << GetParam().body;
  EXPECT_EQ(r.error().text_with_path(), GetParam().expected) << GetParam().body;
  EXPECT_EQ(r.error().kind, GetParam().kind) << GetParam().body;
}

// "invalid type" is the wrong kind of value, "invalid value" an integer out of range: 4294967296
// is 2^32, one more than a u32 holds, and 2147483648 is 2^31, one more than an i32 holds. Untagged
// choices are judged after the whole value is read, so `"stop":["a",1]` is reported at its closing
// bracket, column 41, without naming the element. The content of `response_format` is also judged
// at its end: the null `strict` ends at column 118, but the error says 120 and its path stops at
// `response_format`.
INSTANTIATE_TEST_SUITE_P(
    Table, ChatRequestErrors,
    ::testing::Values(
        ErrorCase{R"([])", "invalid type: sequence, expected struct ChatCompletionsRequest at line 1 column 0"},
        ErrorCase{R"("x")", "invalid type: string \"x\", expected struct ChatCompletionsRequest at line 1 column 3"},
        ErrorCase{R"({})", "missing field `model` at line 1 column 2"},
        ErrorCase{R"({"messages":[]})", "missing field `model` at line 1 column 15"},
        ErrorCase{R"({"model":"m","model":"n","messages":[]})", "duplicate field `model` at line 1 column 20"},
        ErrorCase{R"({"model":"m","messages":null})",
                  "messages: invalid type: null, expected a sequence at line 1 column 28"},
        ErrorCase{R"({"model":"m","messages":[],"stream":null})",
                  "stream: invalid type: null, expected a boolean at line 1 column 40"},
        ErrorCase{R"({"model":"m","messages":[],"top_k":1.5})",
                  "top_k: invalid type: floating point `1.5`, expected u32 at line 1 column 38"},
        ErrorCase{R"({"model":"m","messages":[],"top_k":-1})",
                  "top_k: invalid value: integer `-1`, expected u32 at line 1 column 37"},
        ErrorCase{R"({"model":"m","messages":[],"max_ctx":2147483648})",
                  "max_ctx: invalid value: integer `2147483648`, expected i32 at line 1 column 47"},
        ErrorCase{R"({"model":"m","messages":[],"max_tokens":4294967296})",
                  "max_tokens: invalid value: integer `4294967296`, expected u32 at line 1 column 50"},
        ErrorCase{R"({"model":"m","messages":[],"seed":-1})",
                  "seed: invalid value: integer `-1`, expected u64 at line 1 column 36"},
        ErrorCase{R"({"model":"m","messages":[],"temperature":"1"})",
                  "temperature: invalid type: string \"1\", expected f32 at line 1 column 44"},
        ErrorCase{R"({"model":"m","messages":[],"stop":5})",
                  "stop: data did not match any variant of untagged enum StopSequences at line 1 column 35"},
        ErrorCase{R"({"model":"m","messages":[],"stop":["a",1]})",
                  "stop: data did not match any variant of untagged enum StopSequences at line 1 column 41"},
        ErrorCase{R"({"model":"m","messages":[{"role":"user","content":{"a":1}}]})",
                  "messages[0].content: data did not match any variant of untagged enum MessageContent at line 1 "
                  "column 57"},
        ErrorCase{R"({"model":"m","messages":[{"role":"a"},{"role":"b"},{"role":"c","content":5}]})",
                  "messages[2].content: data did not match any variant of untagged enum MessageContent at line 1 "
                  "column 74"},
        ErrorCase{R"({"model":"m","messages":[{"content":"hi"}]})",
                  "messages[0]: missing field `role` at line 1 column 41"},
        ErrorCase{R"({"model":"m","messages":[[]]})",
                  "messages[0]: invalid length 0, expected struct ChatMessage with 5 elements at line 1 column 27"},
        ErrorCase{R"({"model":"m","messages":[{"role":"user","name":null,"tool_call_id":7}]})",
                  "messages[0].tool_call_id: invalid type: integer `7`, expected a string at line 1 column 68"},
        ErrorCase{R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"function":{"name":"f","arguments":{}}}]}]})",
                  "messages[0].tool_calls[0].function.arguments: invalid type: map, expected a string at line 1 "
                  "column 95"},
        ErrorCase{R"({"model":"m","messages":[],"tools":[["function"]]})",
                  "tools[0]: invalid length 1, expected struct Tool with 2 elements at line 1 column 48"},
        ErrorCase{R"({"model":"m","messages":[],"tools":[["function",["f","d",{}],3]]})",
                  "tools[0]: invalid length 3, expected fewer elements in array at line 1 column 63"},
        ErrorCase{R"({"model":"m","messages":[],"tool_choice":{"type":"function"}})",
                  "tool_choice: data did not match any variant of untagged enum ToolChoice at line 1 column 60"},
        ErrorCase{R"({"model":"m","messages":[],"tool_choice":5})",
                  "tool_choice: data did not match any variant of untagged enum ToolChoice at line 1 column 42"},
        ErrorCase{R"({"model":"m","messages":[],"logit_bias":[]})",
                  "logit_bias: invalid type: sequence, expected a map at line 1 column 40"},
        ErrorCase{R"({"model":"m","messages":[],"response_format":"text"})",
                  "response_format: invalid type: string \"text\", expected internally tagged enum ResponseFormat at "
                  "line 1 column 51"},
        ErrorCase{R"({"model":"m","messages":[],"response_format":{"type":"json_schema"}})",
                  "response_format: missing field `json_schema` at line 1 column 67"},
        ErrorCase{R"({"model":"m","messages":[],"response_format":{"type":"xml"}})",
                  "response_format.type: unknown variant `xml`, expected one of `text`, `json_object`, `json_schema` "
                  "at line 1 column 58"},
        ErrorCase{R"({"model":"m","messages":[],"response_format":{"type":1}})",
                  "response_format.type: invalid type: integer `1`, expected variant identifier at line 1 column 54"},
        ErrorCase{R"({"model":"m","messages":[],"response_format":{"type":"text","type":"text"}})",
                  "response_format: duplicate field `type` at line 1 column 66"},
        ErrorCase{R"({"model":"m","messages":[],"response_format":[]})",
                  "response_format: missing field `type` at line 1 column 47"},
        ErrorCase{R"({"model":"m","messages":[],"response_format":["json_schema"]})",
                  "response_format: invalid length 0, expected struct variant ResponseFormat::JsonSchema with 1 "
                  "element at line 1 column 60"},
        ErrorCase{R"({"model":"m","messages":[],"response_format":{"json_schema":{"name":"s"},"type":"json_schema"}})",
                  "response_format: missing field `schema` at line 1 column 94"},
        ErrorCase{R"({"model":"m","messages":[],"response_format":{"type":"json_schema","json_schema":{"name":"s","schema":{},"strict":null}}})",
                  "response_format: invalid type: null, expected a boolean at line 1 column 120"},
        ErrorCase{R"({"model":"m","messages":[],"stream_options":{"include_usage":null}})",
                  "stream_options.include_usage: invalid type: null, expected a boolean at line 1 column 65"},
        // Bad JSON and wrong shapes: whichever comes first in the body is reported.
        ErrorCase{R"({"model":"m","messages":[{"role":"user","content":"hi"})",
                  "messages: EOF while parsing a list at line 1 column 55", JsonErrorKind::Eof},
        ErrorCase{R"({"model":"m","messages":[]} {"model":"m","messages":[]})",
                  "trailing characters at line 1 column 29", JsonErrorKind::Syntax},
        ErrorCase{R"({"model":"m"} {"model":"m","messages":[]})", "missing field `messages` at line 1 column 13"},
        ErrorCase{R"({"model":5,"messages":[)", "model: invalid type: integer `5`, expected a string at line 1 column 10"},
        ErrorCase{R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","parameters":{"a":[1,]}}}]})",
                  "tools[0].function.parameters.a: trailing comma at line 1 column 100", JsonErrorKind::Syntax}));

}  // namespace
}  // namespace tessel::server::openai
