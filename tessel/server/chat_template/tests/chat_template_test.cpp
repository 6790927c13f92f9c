/*
 * Drives the chat template engine with short inline templates and compares the exact text or error
 * it gives. Most tests go through one helper that compiles a source, renders it and folds either
 * kind of failure into the returned string, so a table row needs just a source and an expected
 * text. Other tests call the pieces directly: the clock passed to a template, the rewriting of
 * generation markers, and the smoke prompt, whose failure shows up as a log event. The tables
 * cover variables and defaults, JSON output, Python-like methods, white space and errors.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "common/log.h"
#include "tessel/server/chat_template/chat_template.h"
#include "testkit/temp_dir.h"

namespace tessel::server {
namespace {

// The prefix tells which stage failed: "COMPILE: " when create() refuses the source, "RENDER: "
// when a compiled template fails while running. Success returns the bare text, so an unexpected
// failure shows its message in the diff of an EXPECT_EQ.
std::string render_or_error(std::string_view source, const std::vector<ChatMessageTpl>& messages,
                            const RenderOptions& options = {}) {
  auto tpl = ChatTemplate::create(source);
  if (!tpl.ok()) return "COMPILE: " + tpl.error().display();
  auto out = (*tpl)->render(messages, options);
  if (!out.ok()) return "RENDER: " + out.error().display();
  return out->text;
}

// The null and the two nullopts are optional parts left out. They must not show up as keys: this
// message dumps as {"content": "hi", "role": "user"}.
const std::vector<ChatMessageTpl> kHi = {{"user", "hi", nullptr, std::nullopt, std::nullopt}};

TEST(ChatTemplateTest, ContextNamesAndDefaults) {
  RenderOptions thinking_off;
  // The option has three states. Left unset, the name is undefined in the template and the
  // "default" branch runs; only an explicit false gives "off".
  thinking_off.enable_thinking = false;
  struct Case {
    const char* source;
    RenderOptions options;
    const char* expected;
  } cases[] = {
      {"{% if tools %}T{% endif %}{% if tools is defined %}D{% endif %}", {}, "D"},
      {"{% if enable_thinking is defined and enable_thinking is false %}off{% else %}default{% endif %}", {}, "default"},
      {"{% if enable_thinking is defined and enable_thinking is false %}off{% else %}default{% endif %}", thinking_off, "off"},
      {"[{{ bos_token }}]", {}, "[]"},
      {"{{ messages[0] | tojson }}", {}, R"({"content": "hi", "role": "user"})"},
      {"{{ {'a': 1, 'b': [1.5, none, true]} | tojson }}", {}, R"({"a": 1, "b": [1.5, null, true]})"},
      {"{{ 'q\"\\\\\n\x01' | tojson }}", {}, R"("q\"\\\n\u0001")"},
      // As transformers passes them: no tools and no documents are none, other names are undefined.
      {"[{{ documents }}][{{ tool_choice }}]{% if tools is none %}N{% endif %}", {}, "[None][]N"},
      {"{% for k in messages[0] %}{{ k }},{% endfor %}", {}, "content,role,"},
      {"end\n", {}, "end"},
      {"end\n\n", {}, "end\n"},
  };
  // With no tools given, the name is defined but none, so the first row prints D without T. Of the
  // trailing newlines exactly one is dropped: "end\n\n" gives "end\n".
  for (const auto& c : cases) EXPECT_EQ(render_or_error(c.source, kHi, c.options), c.expected) << c.source;
}

TEST(ChatTemplateTest, ToolsKeepTheirMemberOrderAndText) {
  RenderOptions options;
  // ordered_json keeps "zeta" ahead of "alpha"; plain nlohmann::json would sort the keys before
  // the template saw them. The row also pins that 2.0 keeps its fraction and that <, & and > are
  // not escaped.
  options.tools.push_back(nlohmann::ordered_json::parse(R"({"zeta": "é<&>", "alpha": {"y": 1, "x": 2.0}})"));
  EXPECT_EQ(render_or_error("{{ tools | tojson }}", kHi, options), R"([{"zeta": "é<&>", "alpha": {"y": 1, "x": 2.0}}])");

  auto calls = nlohmann::ordered_json::parse(R"([{"function": {"name": "f", "arguments": {"b": 1, "a": 2}}}])");
  // The message holds a pointer to calls, so calls has to outlive the render. The message's own
  // keys iterate in sorted order, while the arguments inside keep b before a.
  std::vector<ChatMessageTpl> messages = {{"assistant", "", &calls, "id9", "bot"}};
  EXPECT_EQ(render_or_error("{% for k in messages[0] %}{{ k }} {% endfor %}|{{ messages[0].tool_calls[0].function.arguments | tojson }}",
                            messages),
            "content name role tool_call_id tool_calls |{\"b\": 1, \"a\": 2}");
}

TEST(ChatTemplateTest, FailuresAreRenderErrors) {
  struct Case {
    const char* source;
    const char* expected_part;
  } cases[] = {
      {"{{ 'x' | raise_exception }}", "template raised exception: x"},
      {"{{ raise_exception('Conversation roles must alternate') }}", "template raised exception: Conversation roles must alternate"},
      {"{{ [1] | tojson(indent=2, width=3) }}", "too many arguments"},
      {"{{ 'abc'.upper(1) }}", "too many arguments"},
      {"{{ 'abc'.nosuch() }}", "unknown method"},
      {"{{ messages.append(1) }}", "security error"},
      {"{{ nosuch('%Y') }}", "unknown function"},
      {"{{ strftime_now() }}", "strftime_now takes one format text"},
      {"{% include 'other.jinja' %}", "template not found"},
  };
  for (const auto& c : cases) {
    std::string out = render_or_error(c.source, kHi);
    // rfind(prefix, 0) can match only at position 0, so this is a starts-with check. The RENDER
    // prefix also proves that the source compiled: unknown functions, methods and includes are
    // found only when the template runs.
    EXPECT_EQ(out.rfind("RENDER: other: template render failed: ", 0), 0u) << c.source << " -> " << out;
    EXPECT_NE(out.find(c.expected_part), std::string::npos) << c.source << " -> " << out;
  }
  // An if without a condition is a syntax error, so this one already fails in create().
  std::string bad = render_or_error("{% if %}", kHi);
  EXPECT_EQ(bad.rfind("COMPILE: other: failed to compile chat template: ", 0), 0u) << bad;
}

// What Python's str and dict methods give, where this engine once gave something else.
TEST(ChatTemplateTest, MethodsActAsPythons) {
  std::vector<ChatMessageTpl> messages = {{"user", "hi /think", nullptr, std::nullopt, std::nullopt}};
  struct Case {
    const char* source;
    const char* expected;
  } cases[] = {
      {"[{{ messages[0].get('tool_calls') }}]{{ messages[0].get('tool_calls') is none }}", "[None]True"},
      {"{{ messages[0].get('name', 'anon') }}|{{ messages[0].get('role') }}", "anon|user"},
      {"{{ messages[0].content.replace('/think', '').rstrip() }}|{{ 'abc'.upper() }}", "hi|ABC"},
      {"{{ 'a b c'.split(' ', 1) }}|{{ 'abc'.startswith(('x', 'a')) }}", "['a', 'b c']|True"},
  };
  // In the third row, replace leaves "hi " and rstrip takes the space. A split limit of 1 makes
  // one cut, giving 'a' and 'b c'.
  for (const auto& c : cases) EXPECT_EQ(render_or_error(c.source, messages), c.expected) << c.source;
}

// tojson takes json.dumps' options as transformers passes them on; the expected texts are what
// json.dumps writes for the same value.
TEST(ChatTemplateTest, TojsonWritesAsJsonDumps) {
  // The set block prints nothing itself. The keys stand as b, a, c so that sort_keys has a visible
  // effect, and the empty object and list show that indent leaves them as {} and [].
  const std::string value = "{% set x = {'b': [1, {'é': '<&>'}], 'a': {}, 'c': []} %}";
  struct Case {
    const char* call;
    const char* expected;
  } cases[] = {
      {"tojson", R"({"b": [1, {"é": "<&>"}], "a": {}, "c": []})"},
      {"tojson(indent=2)", "{\n  \"b\": [\n    1,\n    {\n      \"é\": \"<&>\"\n    }\n  ],\n  \"a\": {},\n  \"c\": []\n}"},
      {"tojson(indent='\t', sort_keys=true)", "{\n\t\"a\": {},\n\t\"b\": [\n\t\t1,\n\t\t{\n\t\t\t\"é\": \"<&>\"\n\t\t}\n\t],\n\t\"c\": []\n}"},
      {"tojson(separators=(',', ':'))", R"({"b":[1,{"é":"<&>"}],"a":{},"c":[]})"},
      {"tojson(sort_keys=true)", R"({"a": {}, "b": [1, {"é": "<&>"}], "c": []})"},
      // The first positional argument is ensure_ascii, as in transformers' filter.
      {"tojson(2)", R"({"b": [1, {"\u00e9": "<&>"}], "a": {}, "c": []})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(render_or_error(value + "{{ x | " + c.call + " }}", kHi), c.expected) << c.call;
  // U+1F600 lies beyond 16 bits, so it becomes the surrogate pair d83d de00. DEL is ASCII but not
  // printable, and is escaped as well.
  EXPECT_EQ(render_or_error("{{ '\u00e9\U0001F600\x7f' | tojson(ensure_ascii=true) }}", kHi), R"("\u00e9\ud83d\ude00\u007f")");
}

TEST(ChatTemplateTest, StrftimeNowReadsTheTemplatesClock) {
  setenv("TZ", "UTC", 1);
  // The expected hour holds only in UTC, and tzset() makes the C library take up the changed TZ.
  // The setting stays in force for the rest of the process.
  tzset();
  // The second argument replaces the real clock: 1750000000 is 15:06:40 UTC on 15 June 2025.
  auto tpl = ChatTemplate::create("{{ strftime_now('%d %B %Y') }}|{{ strftime_now('%A %b %-d %H:%M') }}",
                                  [] { return std::time_t{1750000000}; });
  ASSERT_TRUE(tpl.ok()) << tpl.error().display();
  auto out = (*tpl)->render(kHi, {});
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(out->text, "15 June 2025|Sunday Jun 15 15:06");
}

// transformers renders with trim_blocks and lstrip_blocks: a block tag alone on its line leaves
// no blank line behind.
TEST(ChatTemplateTest, BlockTagsTakeTheirLine) {
  // The newline after each block tag and the spaces before an indented one go, which leaves only
  // the "<hi>" line with its own newline.
  EXPECT_EQ(render_or_error("{% for m in messages %}\n  {% if m.role == 'user' %}\n<{{ m.content }}>\n  {% endif %}\n{% endfor %}\n", kHi),
            "<hi>\n");
}

TEST(ChatTemplateTest, GenerationMarkersVanish) {
  struct Case {
    const char* source;
    const char* rewritten;
  } cases[] = {
      {"a{% generation %}b{% endgeneration %}c", "a{##}b{##}c"},
      {"a{%- generation -%}b{%-endgeneration-%}c", "a{##}b{##}c"},
      {"a{% -generation %}b", "a{% -generation %}b"},
      {"a{%+ generation %}b", "a{%+ generation %}b"},
      {"a{% if x %}b{% endif %}{% generation", "a{% if x %}b{% endif %}{% generation"},
  };
  // A recognised marker becomes the empty comment {##}, its dashes included. Near misses stay as
  // they are: a dash apart from the brace, a plus sign, or a tag that never closes.
  for (const auto& c : cases) EXPECT_EQ(rewrite_generation_markers(c.source), c.rewritten) << c.source;

  std::vector<ChatMessageTpl> turn = {{"assistant", "hello", nullptr, std::nullopt, std::nullopt}};
  EXPECT_EQ(render_or_error("{% for m in messages %}<{%- generation -%}{{ m.content }}{%- endgeneration -%}>{% endfor %}", turn),
            "<hello>");
  // The rewrite leaves this form alone, so the tag reaches the compiler, which refuses it.
  EXPECT_EQ(render_or_error("{% -generation %}x", turn).rfind("COMPILE: ", 0), 0u);
}

TEST(SmokePromptTest, MissingTemplateGivesNoneWithReason) {
  testkit::TempDir dir;
  auto tok = tokenizer::Tokenizer::from_json_text(
      R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": []}})");
  ASSERT_TRUE(tok.ok());
  // The event expected below is logged at Debug, so the threshold is lowered before the capture
  // starts.
  common::set_min_log_level(common::LogLevel::Debug);
  common::LogCapture capture;
  // The directory is empty while the tokenizer is valid, so the missing template is what leaves no
  // prompt.
  EXPECT_FALSE(smoke_prompt_ids(dir.path(), **tok).has_value());
  auto events = capture.find("smoke_prompt_ids: no usable chat template");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, common::LogLevel::Debug);
  ASSERT_NE(events[0].field("reason"), nullptr);
  EXPECT_EQ(events[0].field("reason")->rfind("load template:", 0), 0u);
}

}  // namespace
}  // namespace tessel::server
