/*
 * Drives ToolCallStreamParser from the outside: text is pushed in pieces, and plain text and
 * finished calls are taken out as they become ready. run() and expect_outcome() carry the table of
 * stream cases through many ways of cutting the same input, since the result must not depend on
 * where pieces end. The other tests cover when output appears, schema typing, logging, format
 * detection and call ids.
 */
#include <gtest/gtest.h>

#include <set>

#include "common/log.h"
#include "tessel/server/tool_parser/tool_parser.h"

namespace tessel::server {
namespace {

using Json = nlohmann::ordered_json;

struct Expected {
  std::string name;
  Json arguments;
};

struct Outcome {
  std::string text;
  std::vector<ParsedToolCall> calls;
};

// The parser is taken by value, so each run works on its own state. Output is drained after every
// piece, which means that text or calls handed out twice would show up as duplicates in the
// outcome. How text and calls interleave is not recorded.
Outcome run(ToolCallStreamParser parser, const std::vector<std::string_view>& pieces) {
  Outcome out;
  auto take = [&] {
    out.text += parser.take_text();
    for (auto& c : parser.take_calls()) out.calls.push_back(std::move(c));
  };
  for (auto piece : pieces) {
    parser.push(piece);
    take();
  }
  parser.finalize();
  take();
  parser.finalize();  // a second call does nothing
  // Anything the second finalize() produced would be added here and break the comparison.
  take();
  return out;
}

// Arguments are compared as dumps, which also checks key order and number form: 3 and "3" differ,
// and so do {"a":1,"b":2} and {"b":2,"a":1}.
void expect_outcome(const Outcome& got, const std::string& text, const std::vector<Expected>& calls,
                    const std::string& where) {
  EXPECT_EQ(got.text, text) << where;
  // This returns from the helper alone: the indexing below stays in range, while the caller goes
  // on with its next split.
  ASSERT_EQ(got.calls.size(), calls.size()) << where;
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(got.calls[i].name, calls[i].name) << where;
    EXPECT_EQ(got.calls[i].arguments.dump(), calls[i].arguments.dump()) << where;
    // The length is 5 for "call_" plus 32 hex digits.
    EXPECT_EQ(got.calls[i].id.size(), 37u) << where;
  }
}

struct StreamCase {
  const char* name;
  ToolCallFormat format;
  std::string input;
  std::string text;
  std::vector<Expected> calls;
};

// The formats differ on input that ends inside a block. XML keeps the parameters already closed,
// Hermes closes the open strings and brackets, and Gemma drops the block even if its braces match.
// A tail that could still begin a marker, such as "<tool", is not given out as text at the end
// either.
std::vector<StreamCase> stream_cases() {
  const std::string s = std::string(kGemmaStringSentinel);
  return {
      {"xml call between sentences", ToolCallFormat::Xml,
       "Let me check.<tool_call>\n<function=get_weather>\n<parameter=city>\nParis\n</parameter>\n</function>\n"
       "</tool_call>Done.",
       "Let me check.Done.", {{"get_weather", {{"city", "Paris"}}}}},
      {"xml values stay strings without a schema", ToolCallFormat::Xml,
       "<tool_call><function=f><parameter=n>42</parameter><parameter=h><b>bold</b> text</parameter></function>"
       "</tool_call>",
       "", {{"f", {{"n", "42"}, {"h", "<b>bold</b> text"}}}}},
      {"xml repeated key keeps its place", ToolCallFormat::Xml,
       "<tool_call><function=f><parameter=a>1</parameter><parameter=b>2</parameter><parameter=a>3</parameter>"
       "</tool_call>",
       "", {{"f", {{"a", "3"}, {"b", "2"}}}}},
      {"xml empty block gives nothing", ToolCallFormat::Xml, "x<tool_call>\n</tool_call>y", "xy", {}},
      {"xml cut after a parameter", ToolCallFormat::Xml,
       "<tool_call><function=f><parameter=a>\n1\n</parameter><parameter=b>2", "", {{"f", {{"a", "1"}}}}},
      {"xml two calls", ToolCallFormat::Xml,
       "<tool_call><function=a></function></tool_call> and <tool_call><function=b><parameter=k>v</parameter>"
       "</function></tool_call>",
       " and ", {{"a", Json::object()}, {"b", {{"k", "v"}}}}},
      {"xml lone angle brackets pass", ToolCallFormat::Xml, "if a < b and c <= d then <tool", "if a < b and c <= d then ",
       {}},
      {"hermes call", ToolCallFormat::Hermes,
       "Sure.<tool_call>\n{\"name\": \"f\", \"arguments\": {\"x\": 1, \"y\": [true]}}\n</tool_call>after",
       "Sure.after", {{"f", {{"x", 1}, {"y", {true}}}}}},
      {"hermes arguments as text", ToolCallFormat::Hermes,
       "<tool_call>{\"name\": \"f\", \"arguments\": \"{\\\"b\\\": 2, \\\"a\\\": 1}\"}</tool_call>", "",
       {{"f", {{"b", 2}, {"a", 1}}}}},
      {"hermes block without a name is dropped", ToolCallFormat::Hermes,
       "a<tool_call>{\"arguments\": {}}</tool_call>b", "ab", {}},
      {"hermes repaired inside a string", ToolCallFormat::Hermes,
       "<tool_call>{\"name\": \"search\", \"arguments\": {\"q\": \"hello wor", "", {{"search", {{"q", "hello wor"}}}}},
      {"hermes repaired after an escape", ToolCallFormat::Hermes,
       "<tool_call>{\"name\": \"s\", \"arguments\": {\"q\": [\"a\\", "", {{"s", {{"q", {"a\\"}}}}}},
      {"hermes cut before any brace is dropped", ToolCallFormat::Hermes, "<tool_call>name: f", "", {}},
      {"gemma call", ToolCallFormat::Gemma,
       "ok<|tool_call>call:get_weather{city:" + s + "Paris, {FR}" + s + ",count:3,flag:true}<tool_call|>done",
       "okdone", {{"get_weather", {{"city", "Paris, {FR}"}, {"count", 3}, {"flag", true}}}}},
      {"gemma block without call: is dropped", ToolCallFormat::Gemma, "<|tool_call>get_weather{}<tool_call|>x", "x",
       {}},
      {"gemma unfinished block is dropped", ToolCallFormat::Gemma, "t<|tool_call>call:f{a:1}", "t", {}},
      {"gemma leaves the xml marker alone", ToolCallFormat::Gemma, "<tool_call>x</tool_call>",
       "<tool_call>x</tool_call>", {}},
  };
}

TEST(ToolCallStreamParserTest, SameResultAtEverySplitPoint) {
  for (const auto& c : stream_cases()) {
    const std::string_view in = c.input;
    expect_outcome(run(ToolCallStreamParser(c.format), {in}), c.text, c.calls, std::string(c.name) + " whole");
    // Going up to and including in.size() also covers an empty first and an empty last piece; an
    // input of 40 bytes gives 41 splits.
    for (size_t k = 0; k <= in.size(); ++k)
      expect_outcome(run(ToolCallStreamParser(c.format), {in.substr(0, k), in.substr(k)}), c.text, c.calls,
                     std::string(c.name) + " split at " + std::to_string(k));
    std::vector<std::string_view> bytes;
    for (size_t k = 0; k < in.size(); ++k) bytes.push_back(in.substr(k, 1));
    // With single bytes, a marker is spread over as many pushes as it has characters, so it has to
    // be recognised across more than two pieces.
    expect_outcome(run(ToolCallStreamParser(c.format), bytes), c.text, c.calls, std::string(c.name) + " bytewise");
  }
}

TEST(ToolCallStreamParserTest, PassesTextOnAsSoonAsNoMarkerCanStart) {
  ToolCallStreamParser p(ToolCallFormat::Xml);
  // "<tool_" may be the start of a marker, so it is held back while the text before it goes out.
  // The next push completes the marker, and the held bytes then never appear as text.
  p.push("The weather: <tool_");
  EXPECT_EQ(p.take_text(), "The weather: ");
  p.push("call><function=get_weather>");
  EXPECT_EQ(p.take_text(), "");
  // The function name is known by now, but a call is handed out only after its block has closed.
  EXPECT_TRUE(p.take_calls().empty());
  p.push("<parameter=city>\nOslo\n</parameter></function></tool_call> Next");
  EXPECT_EQ(p.take_text(), " Next");
  auto calls = p.take_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].arguments.dump(), R"({"city":"Oslo"})");

  ToolCallStreamParser q(ToolCallFormat::Hermes);
  // Here the held "<" turns out to be plain text: the following space rules out a marker, and both
  // come out together as "< b".
  q.push("a <");
  EXPECT_EQ(q.take_text(), "a ");
  q.push(" b");
  EXPECT_EQ(q.take_text(), "< b");
}

TEST(ToolCallStreamParserTest, XmlValuesTakeTheDeclaredParameterTypes) {
  // The last three properties are paired below with values that do not fit: "about 3" is not JSON,
  // 2.5 is not an integer and {} is not an array. Each must come back as its original text. "u"
  // shows that a list of types is accepted.
  const auto schema = nlohmann::json::parse(R"({"type": "object", "properties": {
      "n": {"type": "number"}, "i": {"type": "integer"}, "b": {"type": "boolean"}, "l": {"type": "array"},
      "o": {"type": "object"}, "s": {"type": "string"}, "u": {"type": ["integer", "null"]},
      "bad": {"type": "number"}, "frac": {"type": "integer"}, "wrong": {"type": "array"}}})");
  ToolCallStreamParser p(ToolCallFormat::Xml);
  // The declaration comes before the push because a closed block yields its finished call during
  // push(); this test never calls finalize().
  p.declare_tool("f", schema);
  std::string text = "<tool_call><function=f>";
  for (auto [k, v] : std::initializer_list<std::pair<const char*, const char*>>{
           {"n", "2.5"}, {"i", "\n-7\n"}, {"b", "true"}, {"l", "[1, \"a\"]"}, {"o", "{\"k\": null}"}, {"s", "42"},
           {"u", "3"}, {"bad", "about 3"}, {"frac", "2.5"}, {"wrong", "{}"}})
    text += std::string("<parameter=") + k + ">" + v + "</parameter>";
  p.push(text + "</function></tool_call><tool_call><function=g><parameter=n>1</parameter></function></tool_call>");
  auto calls = p.take_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].arguments.dump(),
            R"({"n":2.5,"i":-7,"b":true,"l":[1,"a"],"o":{"k":null},"s":"42","u":3,"bad":"about 3","frac":"2.5","wrong":"{}"})");
  EXPECT_EQ(calls[1].arguments.dump(), R"({"n":"1"})") << "another tool's parameters are not typed";
}

TEST(ToolCallStreamParserTest, DroppedBlocksAndRepairsAreLogged) {
  // The log level is shared state, so it is saved here and put back after the runs. No ASSERT
  // stands in between, so a failed check cannot skip the restore.
  common::LogLevel before = common::min_log_level();
  common::set_min_log_level(common::LogLevel::Debug);
  common::LogCapture capture;
  // One run gives both kinds of message: the first block is closed but has no name and is dropped,
  // while the second is cut off after its name and is repaired by finalize(). The Gemma run adds
  // the second drop, hence the counts of 2 and 1 below.
  run(ToolCallStreamParser(ToolCallFormat::Hermes), {"<tool_call>{\"x\": 1}</tool_call><tool_call>{\"name\": \"f\""});
  run(ToolCallStreamParser(ToolCallFormat::Gemma), {"<|tool_call>nope<tool_call|>"});
  common::set_min_log_level(before);
  auto dropped = capture.find("tool_parser: dropped unparseable tool-call block");
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(*dropped[0].field("kind"), "Json");
  EXPECT_EQ(*dropped[0].field("body"), "{\"x\": 1}");
  EXPECT_EQ(*dropped[1].field("kind"), "Gemma");
  auto repaired = capture.find("EOF-recovery recovered truncated Hermes JSON call");
  ASSERT_EQ(repaired.size(), 1u);
  EXPECT_EQ(*repaired[0].field("name"), "f");
}

TEST(ToolCallFormatTest, DetectsFromTemplateThenArchitecture) {
  // The template is looked at first and the architecture only decides when the template gives no
  // answer. The Gemma marker wins over "<function=", which in turn means XML. A bare "<tool_call>"
  // is not enough for Hermes: a quoted "name" key must be there too, with plain or
  // backslash-escaped quotes. "X" stands for an architecture that matches nothing.
  struct Case {
    std::optional<std::string_view> source;
    const char* arch;
    std::optional<ToolCallFormat> want;
  } cases[] = {
      {"{{ '<|tool_call>' }} {{ '<function=' }}", "X", ToolCallFormat::Gemma},
      {"<function=x>", "X", ToolCallFormat::Xml},
      {"<tool_call>\n{\"name\": ...}", "X", ToolCallFormat::Hermes},
      {"<tool_call>{{ '{\\\"name\\\": ' }}", "X", ToolCallFormat::Hermes},
      {"<tool_call> name", "X", std::nullopt},
      {"plain", "Qwen3ForCausalLM", ToolCallFormat::Xml},
      {std::nullopt, "Qwen3MoeForCausalLM", ToolCallFormat::Xml},
      {std::nullopt, "Qwen3_5MoeForConditionalGeneration", ToolCallFormat::Xml},
      {std::nullopt, "Gemma3ForCausalLM", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_tool_call_format(c.source, c.arch), c.want) << c.source.value_or("-");
}

TEST(ToolCallIdTest, IdsAreVersionFourUuidsWithoutHyphens) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_call_id();
    ASSERT_EQ(id.size(), 37u);
    EXPECT_EQ(id.substr(0, 5), "call_");
    // The search starts at 5 because the prefix itself holds characters that are not hex digits.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos);
    // In a UUID written without hyphens, 8 + 4 digits come before the version digit, which is 4
    // for random UUIDs.
    EXPECT_EQ(id[5 + 12], '4');
    // Digit 16 carries the variant: its top two bits are 10, which leaves 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[5 + 16]), std::string::npos);
    // insert() reports false for an id already in the set, so a repeat among the 200 fails here.
    EXPECT_TRUE(seen.insert(id).second);
  }
}

}  // namespace
}  // namespace tessel::server
