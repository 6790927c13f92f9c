/*
 * Checks a JSON reader that fills C++ types straight from the text, guided by a description of
 * each type. read_json<T>() finds that description in a json_record<T>() specialisation for
 * structs, or in a JsonRead<T> specialisation for the variants, and nested types are looked up the
 * same way. Since values are read in text order, the first failure met is the one reported, with
 * the path of keys and indexes that led to it. The specialisations come before the tests because a
 * template must be specialised before its first use.
 */
#include "common/json_record.h"
#include "testkit/result_checks.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// A small record in the shape later readers take: required, optional and defaulted fields.
struct Sample {
  std::string model;
  std::optional<uint32_t> top_k;
  float temperature = 1.0f;
  // Starts as an empty object, so a record without unknown keys holds {} and not null.
  nlohmann::ordered_json extras = nlohmann::ordered_json::object();
};

struct Closed {  // the same fields, object form only, unknown keys skipped
  std::string model;
  std::optional<uint32_t> top_k;
  float temperature = 1.0f;
};

struct Message {
  using Object = std::map<std::string, nlohmann::ordered_json>;
  // Each call maps a name to an object whose values may be any JSON. So {"function": {}} fits,
  // while {"function": 5} fails at function, which the path test relies on.
  std::optional<std::vector<std::map<std::string, Object>>> tool_calls;
  std::optional<std::variant<std::string, std::vector<std::string>>> content;
};

struct Conversation {
  std::vector<Message> messages;
};

// Keys of a record that fill a struct it holds.
struct Settings {
  std::optional<float> temperature;
  std::optional<uint32_t> top_k;
};
struct Grouped {
  std::string model;
  Settings settings;
};

struct Circle {
  double radius = 0;
};
struct Dot {};
using Shape = std::variant<Circle, Dot>;

struct Drawing {
  std::optional<Shape> shape;
};

}  // namespace

namespace common::json {

// The unnamed namespace is closed above and reopened below because these templates belong to
// common::json and cannot be specialised from inside a namespace nested in it.
template <>
const Record<Sample>& json_record<Sample>() {
  // Built on the first call and kept for the rest of the program, since callers get a reference.
  // The order of the fields is also their order in the array form that positional() allows, so
  // moving one changes what ["m", 5] means.
  static const auto record = Record<Sample>("Sample")
                                 .positional()
                                 .required("model", &Sample::model)
                                 .optional("top_k", &Sample::top_k)
                                 .defaulted("temperature", &Sample::temperature)
                                 .extras(&Sample::extras);
  return record;
}

template <>
const Record<Closed>& json_record<Closed>() {
  // Carries the name Sample, so its errors say "expected struct Sample" although the type is
  // Closed. Without positional() an array is refused, and without extras() an unknown key is
  // skipped along with its value.
  static const auto record = Record<Closed>("Sample")
                                 .required("model", &Closed::model)
                                 .optional("top_k", &Closed::top_k)
                                 .defaulted("temperature", &Closed::temperature);
  return record;
}

// A variant is no record with keys of its own, so it gets a reader instead of a field table.
// "Content" is the name shown when no alternative fits.
template <>
struct JsonRead<std::variant<std::string, std::vector<std::string>>> {
  static JsonResult<void> read(JsonCursor& in, std::variant<std::string, std::vector<std::string>>& out) {
    return read_untagged(in, "Content", out);
  }
};

template <>
const Record<Message>& json_record<Message>() {
  // With both fields optional and unknown keys skipped, {} and {"role": "user"} are valid
  // messages.
  static const auto record = Record<Message>("Message")
                                 .optional("tool_calls", &Message::tool_calls)
                                 .optional("content", &Message::content);
  return record;
}

template <>
const Record<Conversation>& json_record<Conversation>() {
  static const auto record = Record<Conversation>("Conversation").required("messages", &Conversation::messages);
  return record;
}

template <>
const Record<Grouped>& json_record<Grouped>() {
  // Two member pointers lead from the record to the inner field. In the JSON the keys stand flat
  // beside model: there is no settings key, and none appears in error paths.
  static const auto record = Record<Grouped>("Grouped")
                                 .required("model", &Grouped::model)
                                 .optional("temperature", &Grouped::settings, &Settings::temperature)
                                 .optional("top_k", &Grouped::settings, &Settings::top_k);
  return record;
}

template <>
const Record<Circle>& json_record<Circle>() {
  // The second argument replaces the word "struct" in errors, giving "expected struct variant
  // Shape::Circle with 1 element". positional() lets the array form ["circle", 4] reach radius.
  static const auto record = Record<Circle>("Shape::Circle", "struct variant").positional().required("radius", &Circle::radius);
  return record;
}

template <>
struct JsonRead<Shape> {
  static JsonResult<void> read(JsonCursor& in, Shape& out) {
    // The value of kind picks the alternative: circle goes on to the Circle record, while dot has
    // no fields to read. The order given here is the order in which an unknown kind's error lists
    // the tags.
    static const auto tagged = TaggedRecord<Shape>("Shape", "kind").variant<Circle>("circle").unit<Dot>("dot");
    return tagged.read(in, out);
  }
};

template <>
const Record<Drawing>& json_record<Drawing>() {
  static const auto record = Record<Drawing>("Drawing").optional("shape", &Drawing::shape);
  return record;
}

namespace {

TEST(JsonRecord, ReadsFieldsDefaultsAndGathersUnknownKeys) {
  auto s = read_json<Sample>(R"({"extra": {"z": 1, "a": [1]}, "model": "m", "top_k": null, "other": 2, "extra": 3})");
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->model, "m");
  EXPECT_FALSE(s->top_k.has_value());
  EXPECT_EQ(s->temperature, 1.0f);
  // A repeated unknown key keeps its first place and its last value.
  EXPECT_EQ(s->extras.dump(), R"({"extra":3,"other":2})");

  // The rule for repeated keys holds inside a gathered value as well: z is met as 1 and then as 2,
  // and stays in front of a with the value 2. The integer 1 is accepted for a float.
  auto raw = read_json<Sample>(R"({"model": "m", "temperature": 1, "x": {"z": 1, "a": [true, null], "z": 2}})");
  ASSERT_TRUE(raw.ok()) << raw.error().text();
  EXPECT_EQ(raw->temperature, 1.0f);
  EXPECT_EQ(raw->extras.dump(), R"({"x":{"z":2,"a":[true,null]}})");

  auto positional = read_json<Sample>(R"(["m", 5])");
  ASSERT_TRUE(positional.ok()) << positional.error().text();
  EXPECT_EQ(positional->top_k, 5u);
  EXPECT_EQ(positional->temperature, 1.0f);

  // An unknown value is passed over whole, however deeply it nests.
  auto skipped = read_json<Closed>(R"({"model": "m", "deep": {"a": [1, {"b": null}]}})");
  ASSERT_TRUE(skipped.ok()) << skipped.error().text();
  EXPECT_EQ(skipped->model, "m");
}

// A key of the group reads like any other field of the record: its value, null, a duplicate,
// a wrong type with the key in the path.
TEST(JsonRecord, KeysOfAGroupFillTheStructTheRecordHolds) {
  auto full = read_json<Grouped>(R"({"top_k": 3, "model": "m", "temperature": 0.5})");
  ASSERT_TRUE(full.ok()) << full.error().text();
  EXPECT_EQ(full->settings.temperature, 0.5f);
  EXPECT_EQ(full->settings.top_k, 3u);

  auto null = read_json<Grouped>(R"({"model": "m", "temperature": null})");
  ASSERT_TRUE(null.ok()) << null.error().text();
  // The null leaves temperature empty just as absence leaves top_k empty.
  EXPECT_FALSE(null->settings.temperature || null->settings.top_k);

  auto twice = read_json<Grouped>(R"({"model": "m", "top_k": 1, "top_k": 2})");
  ASSERT_FALSE(twice.ok());
  EXPECT_NE(twice.error().text().find("duplicate field `top_k`"), std::string::npos) << twice.error().text();

  auto wrong = read_json<Grouped>(R"({"model": "m", "top_k": "3"})");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().path_text(), "top_k");
}

struct ReadCase {
  std::string input;
  std::string expected;
  // Data means well-formed JSON that does not fit the type; rows whose text is malformed or cut
  // short name another kind.
  JsonErrorKind kind = JsonErrorKind::Data;
};

class JsonRecordErrors : public ::testing::TestWithParam<ReadCase> {};

TEST_P(JsonRecordErrors, UseTheStandardTextsAndPositions) {
  auto s = read_json<Sample>(GetParam().input);
  ASSERT_FALSE(s.ok()) << GetParam().input;
  // The text includes the path, so a failure inside a value starts with its key or index. Missing
  // and duplicate fields are failures of the record itself and have no prefix at the top level.
  EXPECT_EQ(s.error().text_with_path(), GetParam().expected);
  EXPECT_EQ(s.error().kind, GetParam().kind);
}

// An integer field refuses a number written with a fraction or exponent even when it is whole, as
// with 8.0 and 1e20, and 4294967296 is 2^32, one past u32. A defaulted field may be absent but not
// null, unlike an optional one. In the array form the path holds the index: "x" in the second
// place gives [1].
INSTANTIATE_TEST_SUITE_P(
    Table, JsonRecordErrors,
    ::testing::Values(
        ReadCase{R"({"top_k": 1})", "missing field `model` at line 1 column 12"},
        ReadCase{R"({"model":"a","model":"b"})", "duplicate field `model` at line 1 column 20"},
        ReadCase{R"({"model":"a","top_k":1.5})", "top_k: invalid type: floating point `1.5`, expected u32 at line 1 column 24"},
        ReadCase{R"({"model":"a","top_k":-1})", "top_k: invalid value: integer `-1`, expected u32 at line 1 column 23"},
        ReadCase{R"({"model":"a","top_k":4294967296})",
                 "top_k: invalid value: integer `4294967296`, expected u32 at line 1 column 31"},
        ReadCase{R"({"model":"a","top_k":8.0})", "top_k: invalid type: floating point `8.0`, expected u32 at line 1 column 24"},
        ReadCase{R"({"model":"a","top_k":1e20})",
                 "top_k: invalid type: floating point `100000000000000000000.0`, expected u32 at line 1 column 25"},
        ReadCase{R"({"model":null})", "model: invalid type: null, expected a string at line 1 column 13"},
        ReadCase{R"({"model":{"a":1}})", "model: invalid type: map, expected a string at line 1 column 9"},
        ReadCase{R"({"model":"a","temperature":"h\"o\nt"})",
                 "temperature: invalid type: string \"h\\\"o\\nt\", expected f32 at line 1 column 36"},
        ReadCase{R"({"model":"a","temperature":null})",
                 "temperature: invalid type: null, expected f32 at line 1 column 31"},
        ReadCase{R"(true)", "invalid type: boolean `true`, expected struct Sample at line 1 column 4"},
        ReadCase{R"([])", "invalid length 0, expected struct Sample with 3 elements at line 1 column 2"},
        ReadCase{R"(["m", 1, 2, 3])", "invalid length 4, expected fewer elements in array at line 1 column 14"},
        ReadCase{R"(["m", "x"])", "[1]: invalid type: string \"x\", expected u32 at line 1 column 9"},
        // The first failure in the text wins: a wrong value before bad JSON, bad JSON before a
        // wrong value, and a wrong record before text after it.
        ReadCase{R"({"model": 5, "x": [)", "model: invalid type: integer `5`, expected a string at line 1 column 11"},
        ReadCase{R"({"x": [1,], "model": 5})", "x: trailing comma at line 1 column 10", JsonErrorKind::Syntax},
        ReadCase{R"({"model": "m", "top_k": )", "top_k: EOF while parsing a value at line 1 column 24", JsonErrorKind::Eof},
        ReadCase{R"({"top_k": 1} {"model": "m"})", "missing field `model` at line 1 column 12"},
        ReadCase{R"({"model": "m"} x)", "trailing characters at line 1 column 16", JsonErrorKind::Syntax}));

TEST(JsonRecord, ArrayFormCanBeRefused) {
  auto s = read_json<Closed>(R"(["m"])");
  ASSERT_FALSE(s.ok());
  // The column is 0 because the position is the one before the opening bracket.
  EXPECT_EQ(s.error().text(), "invalid type: sequence, expected struct Sample at line 1 column 0");
}

TEST(JsonRecord, FailuresCarryThePathToTheValue) {
  auto r = read_json<Conversation>(R"({"messages": [{"role": "user"}, {"tool_calls": [{"function": 5}]}]})");
  ASSERT_FALSE(r.ok());
  // messages and tool_calls are record fields but function is a map key; both kinds of step look
  // alike in the path.
  EXPECT_EQ(r.error().path_text(), "messages[1].tool_calls[0].function");
  EXPECT_EQ(r.error().text_with_path(),
            "messages[1].tool_calls[0].function: invalid type: integer `5`, expected a map at line 1 column 62");
  ASSERT_ERROR_AND_MOVE(failure1, parse_tree("["));
  EXPECT_EQ(failure1.text_with_path(), "EOF while parsing a list at line 1 column 1");
}

TEST(JsonRecord, UntaggedValuesTryEachShapeOnTheWholeValue) {
  auto ok = read_json<Conversation>(R"({"messages": [{"content": "a"}, {"content": ["b", "c"]}, {"content": null}, {}]})");
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(std::get<std::string>(*ok->messages[0].content), "a");
  EXPECT_EQ(std::get<std::vector<std::string>>(*ok->messages[1].content), (std::vector<std::string>{"b", "c"}));
  EXPECT_FALSE(ok->messages[2].content);
  EXPECT_FALSE(ok->messages[3].content);

  // The shapes' own failures are not kept; the path stops at the field and the position
  // after the value.
  auto bad = read_json<Conversation>(R"({"messages": [{}, {}, {"content": ["b", 1]}]})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text_with_path(),
            "messages[2].content: data did not match any variant of untagged enum Content at line 1 column 42");
}

TEST(JsonRecord, TaggedRecordsFindTheirTagAnywhere) {
  // radius comes before the tag that says how to read it, so it has to be held until kind is
  // found.
  auto after = read_json<Drawing>(R"({"shape": {"radius": 2.5, "kind": "circle"}})");
  ASSERT_TRUE(after.ok()) << after.error().text();
  EXPECT_EQ(std::get<Circle>(*after->shape).radius, 2.5);
  // Dot reads no fields, so a radius of the wrong type does no harm.
  auto unit = read_json<Drawing>(R"({"shape": {"kind": "dot", "radius": "ignored"}})");
  ASSERT_TRUE(unit.ok()) << unit.error().text();
  EXPECT_TRUE(std::holds_alternative<Dot>(*unit->shape));
  // In the array form the first element is the tag and the rest go to the variant's record.
  auto positional = read_json<Drawing>(R"({"shape": ["circle", 4]})");
  ASSERT_TRUE(positional.ok()) << positional.error().text();
  EXPECT_EQ(std::get<Circle>(*positional->shape).radius, 4.0);
  EXPECT_TRUE(read_json<Drawing>(R"({"shape": null})")->shape == std::nullopt);

  struct Case {
    const char* input;
    const char* expected;
  };
  // A bad tag is reported at its own value with kind in the path. Once the tag is known, a bad
  // radius is reported at the object's closing brace, column 44 in the null case, and the path
  // stops at shape. In the last case the length is 0 and not 1 because the tag has already been
  // taken off the array.
  const Case cases[] = {
      {R"({"shape": {"kind": "square"}})",
       "shape.kind: unknown variant `square`, expected `circle` or `dot` at line 1 column 27"},
      {R"({"shape": {"kind": 5}})", "shape.kind: invalid type: integer `5`, expected variant identifier at line 1 column 20"},
      {R"({"shape": {"kind": "dot", "kind": "dot"}})", "shape: duplicate field `kind` at line 1 column 32"},
      {R"({"shape": {"radius": 1}})", "shape: missing field `kind` at line 1 column 23"},
      // The variant's fields are read from the held entries: their failures stand after it.
      {R"({"shape": {"kind": "circle", "radius": null}})",
       "shape: invalid type: null, expected f64 at line 1 column 44"},
      {R"({"shape": {"kind": "circle"}})", "shape: missing field `radius` at line 1 column 28"},
      {R"({"shape": "circle"})", "shape: invalid type: string \"circle\", expected internally tagged enum Shape at line 1 column 18"},
      {R"({"shape": []})", "shape: missing field `kind` at line 1 column 12"},
      {R"({"shape": ["circle"]})",
       "shape: invalid length 0, expected struct variant Shape::Circle with 1 element at line 1 column 20"},
  };
  for (const auto& c : cases) {
    auto r = read_json<Drawing>(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error().text_with_path(), c.expected) << c.input;
  }
}

TEST(JsonRecord, UnknownVariantListsTheTags) {
  const std::string_view three[] = {"text", "json_object", "json_schema"};
  EXPECT_EQ(unknown_variant("x", three, {}).message,
            "unknown variant `x`, expected one of `text`, `json_object`, `json_schema`");
  // The wording depends on the number of tags: one stands alone, two are joined by "or" as in the
  // Drawing cases, and three are listed after "one of".
  EXPECT_EQ(unknown_variant("x", std::span(three, 1), {}).message, "unknown variant `x`, expected `text`");
}

// Plain values can be read at the top level without a record. The accepted integers 255,
// -2147483648 and 18446744073709551615 are the limits of their types.
TEST(JsonRecord, IntegerWidths) {
  EXPECT_EQ(read_json<uint8_t>("255").value(), 255);
  EXPECT_FALSE(read_json<uint8_t>("256").ok());
  EXPECT_EQ(read_json<int32_t>("-2147483648").value(), INT32_MIN);
  auto too_big = read_json<int64_t>("9223372036854775808");
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().message, "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(read_json<uint64_t>("9223372036854775808").value(), 9223372036854775808ull);
  EXPECT_EQ(read_json<uint64_t>("18446744073709551615").value(), 18446744073709551615ull);
  EXPECT_EQ(read_json<float>("1").value(), 1.0f);
  // The largest float is about 3.4e38, so 1e39 overflows; that gives infinity and not an error,
  // unlike an integer out of range.
  EXPECT_EQ(read_json<float>("1e39").value(), std::numeric_limits<float>::infinity());
}

TEST(JsonRecord, MapsKeepTheLastValueOfARepeatedKey) {
  auto m = read_json<std::map<std::string, float>>(R"({"5": 1, "6": 2, "5": 3})");
  ASSERT_TRUE(m.ok());
  // A map takes the later value of a repeated key, where a record's field would fail as a
  // duplicate.
  EXPECT_EQ(m->at("5"), 3.0f);
  auto bad = read_json<std::map<std::string, float>>(R"({"5": true})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text_with_path(), "5: invalid type: boolean `true`, expected f32 at line 1 column 10");
  using FloatMap = std::map<std::string, float>;
  // The alias is needed because the comma between the map's template arguments would otherwise
  // split the macro's argument in two.
  ASSERT_ERROR_AND_MOVE(failure2, read_json<FloatMap>("[]"));
  EXPECT_EQ(failure2.text(), "invalid type: sequence, expected a map at line 1 column 0");
}

}  // namespace
}  // namespace common::json
