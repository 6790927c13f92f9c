/*
 * Checks a JSON reader that works in two steps: parse_tree() turns the whole text into a tree, and
 * read_struct() then applies a table of fields to it. Each field's callback converts one value and
 * stores it through a captured reference; unknown keys go to the struct's own callback if it has
 * one. A failure travels back up through the nested readers, which add the key or index they were
 * at, so the error ends with a full path.
 */
#include "common/json_read.h"

#include <gtest/gtest.h>

#include <optional>

namespace common::json {
namespace {

// A small record in the shape later readers take: required, optional and defaulted fields.
struct Sample {
  std::string model;
  std::optional<uint32_t> top_k;
  float temperature = 1.0f;
  std::vector<std::string> unknown;
};

JsonResult<Sample> read_sample(std::string_view text, bool accept_array = true) {
  auto tree = TRY(parse_tree(text));
  Sample s;
  // The order counts in the array form: ["m", 5] fills model and then top_k. The last member of
  // the model entry is an alias, so model_id fills the same field.
  FieldSpec fields[] = {
      {"model", true, [&](const JsonValue& v) -> JsonResult<void> { s.model = TRY(read_string(v)); return {}; },
       "model_id"},
      {"top_k", false,
       [&](const JsonValue& v) -> JsonResult<void> {
         // A null is dropped here and leaves the field empty; temperature has no such test, so its
         // null would go to read_f32().
         if (!v.is_null()) s.top_k = TRY(read_u32(v));
         return {};
       }},
      {"temperature", false,
       [&](const JsonValue& v) -> JsonResult<void> { s.temperature = TRY(read_f32(v)); return {}; }},
  };
  // Runs for each unknown key, repeats too, which is why extra appears twice in the first test's
  // result.
  StructSpec spec{"Sample", accept_array, [&](const JsonMember& m) -> JsonResult<void> {
                    s.unknown.push_back(m.key);
                    return {};
                  }};
  TRY_VOID(read_struct(tree, spec, fields));
  return s;
}

TEST(JsonRead, ReadsFieldsAliasesAndUnknownKeys) {
  auto s = read_sample(R"({"extra": {"deep": [1]}, "model_id": "m", "top_k": null, "temperature": 1, "extra": 2})");
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->model, "m");
  EXPECT_FALSE(s->top_k.has_value());
  EXPECT_EQ(s->temperature, 1.0f);
  EXPECT_EQ(s->unknown, (std::vector<std::string>{"extra", "extra"}));

  // An array may stop early if the fields left out are not required; temperature keeps its 1.0.
  auto positional = read_sample(R"(["m", 5])");
  ASSERT_TRUE(positional.ok()) << positional.error().text();
  EXPECT_EQ(positional->top_k, 5u);
  EXPECT_EQ(positional->temperature, 1.0f);
}

struct ReadCase {
  std::string input;
  std::string expected;
};

class JsonReadErrors : public ::testing::TestWithParam<ReadCase> {};

TEST_P(JsonReadErrors, UseTheStandardTextsAndPositions) {
  auto s = read_sample(GetParam().input);
  ASSERT_FALSE(s.ok()) << GetParam().input;
  EXPECT_EQ(s.error().text(), GetParam().expected);
  EXPECT_EQ(s.error().kind, JsonErrorKind::Data);
}

// A wrong scalar is reported at its last character, a wrong map at the column before its opening
// brace. A duplicate is reported at the end of the second key under the field's main name: in the
// third case model_id closes at column 23, yet the text says model. A missing field or a wrong
// length points at the closing bracket.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonReadErrors,
    ::testing::Values(
        ReadCase{R"({"top_k": 1})", "missing field `model` at line 1 column 12"},
        ReadCase{R"({"model":"a","model":"b"})", "duplicate field `model` at line 1 column 20"},
        ReadCase{R"({"model":"a","model_id":"b"})", "duplicate field `model` at line 1 column 23"},
        ReadCase{R"({"model":"a","top_k":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 24"},
        ReadCase{R"({"model":"a","top_k":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 23"},
        ReadCase{R"({"model":"a","top_k":4294967296})",
                 "invalid value: integer `4294967296`, expected u32 at line 1 column 31"},
        ReadCase{R"({"model":"a","top_k":8.0})", "invalid type: floating point `8.0`, expected u32 at line 1 column 24"},
        ReadCase{R"({"model":null})", "invalid type: null, expected a string at line 1 column 13"},
        ReadCase{R"({"model":{"a":1}})", "invalid type: map, expected a string at line 1 column 9"},
        ReadCase{R"({"model":"a","temperature":"hot"})",
                 "invalid type: string \"hot\", expected f32 at line 1 column 32"},
        ReadCase{R"(true)", "invalid type: boolean `true`, expected struct Sample at line 1 column 4"},
        ReadCase{R"([])", "invalid length 0, expected struct Sample with 3 elements at line 1 column 2"},
        ReadCase{R"(["m", 1, 2, 3])", "invalid length 4, expected fewer elements in array at line 1 column 14"}));

TEST(JsonRead, ArrayFormCanBeRefused) {
  auto s = read_sample(R"(["m"])", /*accept_array=*/false);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "invalid type: sequence, expected struct Sample at line 1 column 0");
}

TEST(JsonRead, FailuresCarryThePathToTheValue) {
  // {"messages": [{"role": ...}, {"tool_calls": [{"function": 5}]}]}
  auto tree = parse_tree(R"({"messages": [{"role": "user"}, {"tool_calls": [{"function": 5}]}]})").value();
  // The readers nest: call inside message inside request. Their specs hold only a name, so the
  // unknown key role in the first message passes without a callback.
  auto read_call = [](const JsonValue& v) -> JsonResult<void> {
    FieldSpec f[] = {{"function", true, [](const JsonValue& fn) -> JsonResult<void> {
                        TRY_VOID(expect_object(fn));
                        return {};
                      }}};
    return read_struct(v, {"ToolCall"}, f);
  };
  auto read_message = [&](const JsonValue& v) -> JsonResult<void> {
    FieldSpec f[] = {{"tool_calls", false, [&](const JsonValue& calls) { return read_items(calls, read_call); }}};
    return read_struct(v, {"ChatMessage"}, f);
  };
  FieldSpec top[] = {{"messages", true, [&](const JsonValue& m) { return read_items(m, read_message); }}};
  auto r = read_struct(tree, {"ChatCompletionsRequest"}, top);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().path_text(), "messages[1].tool_calls[0].function");
  EXPECT_EQ(r.error().text_with_path(),
            "messages[1].tool_calls[0].function: invalid type: integer `5`, expected a map at line 1 column 62");
  // Here the parser fails before any field reader has run, so no path stands in front.
  EXPECT_EQ(parse_tree("[").error().text_with_path(), "EOF while parsing a list at line 1 column 1");
}

TEST(JsonRead, IntegerWidths) {
  // 256 is one past the u8 range, and 9223372036854775808 is 2^63, one past i64 but within u64.
  auto tree = parse_tree("[255, 256, -2147483648, 9223372036854775808]").value();
  EXPECT_EQ(read_u8(tree.items[0]).value(), 255);
  EXPECT_FALSE(read_u8(tree.items[1]).ok());
  EXPECT_EQ(read_i32(tree.items[2]).value(), INT32_MIN);
  auto too_big = read_i64(tree.items[3]);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().message, "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(read_u64(tree.items[3]).value(), 9223372036854775808ull);
}

}  // namespace
}  // namespace common::json
