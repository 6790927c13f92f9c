/*
 * Table-driven checks of the parsers that read the inside of a tool-call block. Hermes bodies go
 * through one function; Gemma is tested in two steps, as strip_matching_braces() yields the kind
 * of inner text that GemmaArgParser turns into a JSON object. Rows with an empty optional are
 * inputs that must be refused.
 */
#include <gtest/gtest.h>

#include "tessel/server/tool_parser/tool_body.h"

namespace tessel::server {
namespace {

const std::string S(kGemmaStringSentinel);

TEST(HermesBodyTest, ReadsNameAndArguments) {
  // Arguments that are missing, null or not an object become {}, and arguments given as a string
  // are parsed once more. A missing or non-string name, or trailing text, refuses the whole body.
  struct Case {
    std::string body;
    std::optional<std::string> name;  // none: absent
    std::string arguments;
  } cases[] = {
      {R"( {"name": "f", "arguments": {"b": 1, "a": [2]}} )", "f", R"({"b":1,"a":[2]})"},
      {R"({"name": "f", "arguments": "{\"b\": 1, \"a\": 2}"})", "f", R"({"b":1,"a":2})"},
      {R"({"name": "f", "arguments": "not json"})", "f", "{}"},
      {R"({"name": "f", "arguments": "[1]"})", "f", "{}"},
      {R"({"name": "f", "arguments": null})", "f", "{}"},
      {R"({"name": "f", "parameters": {"a": 1}})", "f", "{}"},
      {R"({"name": "", "arguments": {}})", "", "{}"},
      {R"({"arguments": {}})", std::nullopt, ""},
      {R"({"name": 3})", std::nullopt, ""},
      {R"({"name": "f"} trailing)", std::nullopt, ""},
      {R"(["f"])", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto got = parse_hermes_json(c.body);
    // ASSERT leaves the test on a mismatch, so *c.name below is read only when it holds a value.
    ASSERT_EQ(got.has_value(), c.name.has_value()) << c.body;
    if (!got) continue;
    EXPECT_EQ(got->name, *c.name) << c.body;
    EXPECT_EQ(got->arguments.dump(), c.arguments) << c.body;
  }
}

TEST(GemmaBodyTest, StripsTheOuterBraces) {
  // A brace between two sentinels does not count. Without a closing brace the inner text runs to
  // the end or to the next opening marker, so {a:1 still gives a:1.
  struct Case {
    std::string text;
    std::optional<std::string> inner;
  } cases[] = {
      {"{a:1}", "a:1"},
      {"{a:{b:1}}", "a:{b:1}"},
      {"{a:" + S + "x}y" + S + "} rest", "a:" + S + "x}y" + S},
      {"{a:1", "a:1"},
      {"{a:1<|tool_call>call:g{}", "a:1"},
      {"{a:" + S + "never closed}", std::nullopt},
      {"{", std::nullopt},
      {"x{a:1}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = strip_matching_braces(c.text);
    ASSERT_EQ(got.has_value(), c.inner.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.inner) << c.text;
    }
  }
}

TEST(GemmaBodyTest, ParsesArguments) {
  // A bare value that is not valid JSON, such as 01, stays a string, and a line break ends it and
  // drops what follows. A repeated key takes the last value. Blank input is an empty object, not a
  // failure.
  struct Case {
    std::string text;
    std::optional<std::string> json;  // none: absent
  } cases[] = {
      {"a:" + S + "x, y" + S + ", b:" + S + "z" + S, R"({"a":"x, y","b":"z"})"},
      {"count:3, ratio: -2.5e1, flag:true, off:false, none:null", R"({"count":3,"ratio":-25.0,"flag":true,"off":false,"none":null})"},
      {"note:", R"({"note":""})"},
      {"items:[1, " + S + "two" + S + ", [true]]", R"({"items":[1,"two",[true]]})"},
      {"items:[]", R"({"items":[]})"},
      {"a:{b:2, c:{d:x}}, e:1", R"({"a":{"b":2,"c":{"d":"x"}},"e":1})"},
      {"a:01", R"({"a":"01"})"},
      {"a:hello world", R"({"a":"hello world"})"},
      {"a:hello\nb:2", R"({"a":"hello"})"},
      {S + "odd key" + S + ":1", R"({"odd key":1})"},
      {"a:1, a:2", R"({"a":2})"},
      {"\xE3\x80\x80 a\xC2\xA0:\xE2\x80\x83" + S + "x" + S, R"({"a":"x"})"},
      {"", "{}"},
      {" \n\t", "{}"},
      {"a:1,", std::nullopt},
      {"a 1", std::nullopt},
      {":1", std::nullopt},
      {"a:[1, 2", std::nullopt},
      {"a:[1 2]", R"({"a":["1 2"]})"},
      {"a:[" + S + "x" + S + " y]", std::nullopt},
      {"a:" + S + "unclosed", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = GemmaArgParser(c.text).parse_object();
    ASSERT_EQ(got.has_value(), c.json.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->dump(), *c.json) << c.text;
    }
  }
}

}  // namespace
}  // namespace tessel::server
