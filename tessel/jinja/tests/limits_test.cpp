// What the engine does where Python's jinja2 relies on unbounded integers and a deep stack:
// defined results or errors, never an exception or undefined behaviour.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tessel/jinja/environment.h"

namespace tessel::jinja {
namespace {

// One template and what it must give. An error may come from compiling or from rendering.
struct Case {
  std::string source;
  std::string expected;  // the output, or a part of the error's display when `fails`
  bool fails = false;
};

std::string repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// Runs a case in a fresh Environment. A failing case is satisfied by the first stage that reports
// an error holding the expected text; a passing one must match the whole output.
void check(const Case& c) {
  Environment env;
  // min is passed in because 9223372036854775808, the magnitude of the lowest int64_t, does not
  // fit in one as a literal.
  Value context = make_map({{"xs", Value(ValueList{Value(1)})},
                            {"nested", Value(ValueList{Value(ValueList{Value("a")})})},
                            {"d", make_map({{"99999999999999999999", Value("big")}})},
                            {"min", Value(std::numeric_limits<int64_t>::min())}});
  std::string shown = c.source.substr(0, 80);
  auto compiled = env.add_template("t", c.source);
  if (!compiled.ok()) {
    ASSERT_TRUE(c.fails) << shown << ": " << compiled.error().display();
    EXPECT_NE(compiled.error().display().find(c.expected), std::string::npos) << shown << ": " << compiled.error().display();
    return;
  }
  auto out = env.render("t", context);
  if (c.fails) {
    ASSERT_FALSE(out.ok()) << shown << " rendered " << *out;
    EXPECT_NE(out.error().display().find(c.expected), std::string::npos) << shown << ": " << out.error().display();
  } else {
    ASSERT_TRUE(out.ok()) << shown << ": " << out.error().display();
    EXPECT_EQ(*out, c.expected) << shown;
  }
}

// The number is beyond 64 bits. As a list index it finds nothing and prints as empty; on a map its
// digits are the key, with leading zeros dropped, so both spellings reach 'big'. In the map filter
// the failed lookup still yields an item, hence the length of 1.
TEST(JinjaLimits, KeysTooLargeForAnIntegerFindNothingOrTheirDigits) {
  for (const Case& c : {
           Case{"[{{ xs.99999999999999999999 }}]", "[]"},
           Case{"{{ d.99999999999999999999 }} {{ d.0099999999999999999999 }}", "big big"},
           Case{"{{ nested | map(attribute='99999999999999999999') | list | length }}", "1"},
           Case{"{{ nested | map(attribute='0.0') | list }}", "['a']"},
       })
    check(c);
}

// 2 ** 63 is one more than int64_t can hold, while (-2) ** 63 is exactly its lowest value. min %
// -1 has to be 0 although the plain C++ operator is undefined there. Ranges and slices must end
// where the next step would leave 64 bits: 9223372036854775805 + 5 passes the maximum, so that
// list has two items.
TEST(JinjaLimits, IntegerArithmeticStaysIn64BitsOrFails) {
  for (const Case& c : {
           Case{"{{ 9223372036854775807 + 1 }}", "integer overflow in +", true},
           Case{"{{ -9223372036854775807 - 2 }}", "integer overflow in -", true},
           Case{"{{ 4294967296 * 4294967296 }}", "integer overflow in *", true},
           Case{"{{ 2 ** 63 }}", "integer overflow in **", true},
           Case{"{{ 2 ** 62 }} {{ (-2) ** 63 }} {{ 1 ** 99999999999 }} {{ 2 ** -1 }}",
                "4611686018427387904 -9223372036854775808 1 0.5"},
           Case{"{{ min // -1 }}", "integer overflow in //", true},
           Case{"{{ min % -1 }} {{ min // 1 }} {{ 7 // -1 }}", "0 -9223372036854775808 -7"},
           Case{"{{ -min }}", "integer overflow in unary -", true},
           Case{"{{ min | abs }}", "integer overflow in abs", true},
           Case{"{{ range(9223372036854775800, 9223372036854775807, 5) | list }}",
                "[9223372036854775800, 9223372036854775805]"},
           Case{"{{ range(-9223372036854775800, -9223372036854775807 - 1, -5) | list | length }}", "2"},
           Case{"{{ 'abc'[1::9223372036854775807] }} {{ 'abc'[::-9223372036854775807] }}", "b c"},
       })
    check(c);
}

// Infinity minus infinity makes the NaN here, which converts to 0 or to the given default, 7.
// Values in range are cut toward zero, so -2.9 gives -2.
TEST(JinjaLimits, FloatsBeyond64BitsSaturateAsIntegers) {
  for (const Case& c : {
           Case{"{{ 1e300 | int }} {{ -1e300 | int }} {{ '1e300' | int }} {{ 2.9 | int }} {{ -2.9 | int }}",
                "9223372036854775807 -9223372036854775808 9223372036854775807 2 -2"},
           Case{"{{ (1e308 * 10 - 1e308 * 10) | int }} {{ (1e308 * 10 - 1e308 * 10) | int(7) }}", "0 7"},
           Case{"{{ '%d' % 1e300 }}", "9223372036854775807"},
       })
    check(c);
}

// A negative width indents nothing, the first line is left alone unless the second argument is
// true, and a string serves as the prefix itself.
TEST(JinjaLimits, IndentTakesAnyWidth) {
  for (const Case& c : {
           Case{"{{ 'a\\nb' | indent(-1) }}", "a\nb"},
           Case{"{{ 'a\\nb' | indent(2) }}|{{ 'a\\nb' | indent('> ', true) }}", "a\n  b|> a\n> b"},
           Case{"{{ 'a\\nb' | indent(99999999999) }}", "indent width is too large", true},
       })
    check(c);
}

// Flat-looking chains count as nesting too: 4000 additions, attributes or filters are refused just
// like 4000 brackets. 40 parentheses and 40 if blocks stay under the limit. The second macro runs
// with n from 0 to 31, which is 32 calls deep and must still work.
TEST(JinjaLimits, NestingHasAClearLimit) {
  for (const Case& c : {
           Case{"{{ " + repeat("(", 4000) + "1" + repeat(")", 4000) + " }}", "nests deeper than 100 levels", true},
           Case{"{{ " + repeat("[", 4000) + repeat("]", 4000) + " }}", "nests deeper than 100 levels", true},
           Case{"{{ " + repeat("not ", 4000) + "1 }}", "nests deeper than 100 levels", true},
           Case{"{{ " + repeat("-", 4000) + "1 }}", "nests deeper than 100 levels", true},
           Case{"{{ " + repeat("1 + ", 4000) + "1 }}", "nests deeper than 100 levels", true},
           Case{"{{ x" + repeat(".a", 4000) + " }}", "nests deeper than 100 levels", true},
           Case{"{{ x" + repeat("|e", 4000) + " }}", "nests deeper than 100 levels", true},
           Case{repeat("{% if 1 %}", 4000) + repeat("{% endif %}", 4000), "nests deeper than 100 levels", true},
           Case{"{{ " + repeat("(", 40) + "1" + repeat(")", 40) + " }}" + repeat("{% if 1 %}", 40) + "x" +
                    repeat("{% endif %}", 40),
                "1x"},
           Case{"{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}", "recursion deeper than", true},
           Case{"{% macro f(n) %}{{ n if n > 30 else f(n + 1) }}{% endmacro %}{{ f(0) }}", "31"},
       })
    check(c);
}

}  // namespace
}  // namespace tessel::jinja

namespace tessel::jinja {
namespace {

// A namespace that holds itself has no end to print, so only the first 25 characters are compared;
// the equality has to come out true without walking the cycle forever.
TEST(JinjaLimits, NamespacesMayHoldThemselves) {
  for (const Case& c : {
           Case{"{% set ns = namespace(n=1) %}{% set ns.self = ns %}{{ ns.self.self.n }} {{ (ns | string)[:25] }}",
                "1 {'n': 1, 'self': {'n': 1,"},
           Case{"{% set ns = namespace() %}{% set ns.l = [ns] %}{{ ns.l[0].l[0] == ns }}", "True"},
       })
    check(c);
}

// 100000 nested lists must be compared, printed and freed without using up the stack. Printing
// opens 256 brackets at positions 0 to 255 and writes '[...]' from 256, so the slice 255 to 262
// shows that mark with one bracket on either side.
TEST(JinjaLimits, DeepValuesPrintCutAndGoAway) {
  std::string deep = "{% set ns = namespace(x=[]) %}{% for i in range(100000) %}{% set ns.x = [ns.x] %}{% endfor %}";
  for (const Case& c : {
           Case{deep + "{{ ns.x | length }} {{ ns.x == ns.x }} {{ (ns.x | string)[255:262] }}", "1 True [[...]]"},
           Case{deep + "{{ ns.x | tojson }}", "unknown filter", true},
       })
    check(c);
}

// The failing cases grow in different ways, such as 10 billion loop passes, a string of 2 ** 65
// bytes, or 64 doublings of a shared list that would print 2 ** 64 items. The substring case must
// stay within the budget, so it needs a search that does not retry 30 million characters at each
// position.
TEST(JinjaLimits, RunawayRendersRunOutOfBudget) {
  for (const Case& c : {
           Case{"{% for i in range(100000) %}{% for j in range(100000) %}{% endfor %}{% endfor %}", "more work", true},
           Case{"{% set ns = namespace(s='ab') %}{% for i in range(64) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}",
                "more work", true},
           Case{"{% set ns = namespace(l=['x']) %}{% for i in range(64) %}{% set ns.l = [ns.l, ns.l] %}{% endfor %}"
                "{{ ns.l }}",
                "more work", true},
           Case{"{% set s = 'a' * 60000000 %}{% for i in range(100000) %}{% set t = s | replace('', s) %}{% endfor %}",
                "more work", true},
           Case{"{% set s = 'a' * 60000000 %}{% for i in range(100000) %}{% if s == s ~ '' %}{% endif %}{% endfor %}",
                "more work", true},
           Case{"{{ ('a' * 30000000 ~ 'b') in ('a' * 60000000) }} {{ ('x' * 1000) | length }}", "False 1000"},
           Case{"[{{ 'x' * 0 }}{{ '' * 5 }}]{{ [] * 3 }}{{ 'ab' * 3 }}{{ 'abc' * 2 }}", "[][]ababababcabc"},
       })
    check(c);
}

}  // namespace
}  // namespace tessel::jinja
