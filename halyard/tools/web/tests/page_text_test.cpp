/*
 * Pins the steps that turn a page into readable text: stripping tags, decoding entities, tidying
 * lines, wording durations and building a recipe from JSON-LD. Most tests are tables of input and
 * exact output, so they also fix what must be left untouched. Entity decoding is checked a second
 * way, against a plain row-by-row version on random texts.
 */
#include "halyard/tools/web/page_text.h"

#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

namespace halyard::WebSearch {
namespace {

struct Case {
  std::string in;
  std::string out;
};

TEST(PageTextTest, StripTagsKeepsTextAndMarksBlocks) {
  // Block tags leave newlines that are not merged here, so runs of them remain; tidyLines is what
  // drops empty lines. Entities stay as written, and a "<" followed by a space is text, not a tag.
  const Case cases[] = {
      {"a<b>b</b><p>c</p><script>code()</script>d", "ab\nc\nd"},
      {"x<script src=a.js/>y", "xy"},
      {"x<SCRIPT>if (a<b) {}<p>no</p></Script>y", "xy"},
      {"<style>p{}</style><svg><path/></svg><noscript>n</noscript>z", "z"},
      {"1<br>2<br/>3</p>4<span>5</span>", "1\n2\n3\n45"},
      {"<!-- note --><!DOCTYPE html>t<div class=\"x\">u", "t\nu"},
      {"a < b and more", "a < b and more"},
      {"<h1>T</h1><table><tr><td>c</td></tr></table><li>i", "\nT\n\n\nc\n\n\ni"},
      {"&amp; stays", "&amp; stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripTags(c.in), c.out) << c.in;
}

TEST(PageTextTest, EntitiesDecodeInOrder) {
  // References that stay as written: a capital X, a hex digit in a decimal number, a surrogate, a
  // value above 10FFFF or too large for 32 bits, and one with no digits or no semicolon.
  const Case cases[] = {
      {"&#169; &#xA9;", "© ©"},
      {"&#XA9; &#1F; &#xD800; &#x110000; &#99999999999;", "&#XA9; &#1F; &#xD800; &#x110000; &#99999999999;"},
      {"&amp;lt;", "<"},
      {"&nbsp;&quot;&#39;&#x27;&apos;&mdash;&ndash;&hellip;&gt;", " \"'''—–…>"},
      {"&#x1F600; &#65;&#66 &#;", "😀 A&#66 &#;"},
      {"no references", "no references"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeEntities(c.in), c.out) << c.in;
}

// The named references replaced one after another over the whole text, each replacement left
// unread by its own row, then the numeric ones: what decodeEntities must equal.
std::string decodedRowByRow(std::string text) {
  // The order of rows matters. "&amp;lt;" becomes "&lt;" and then "<", because the lt row comes
  // later, while "&amp;nbsp;" ends as "&nbsp;", because the nbsp row has already run.
  const std::pair<std::string, std::string> rows[] = {
      {"&nbsp;", " "}, {"&amp;", "&"},  {"&lt;", "<"},    {"&gt;", ">"},    {"&quot;", "\""}, {"&#39;", "'"},
      {"&#x27;", "'"}, {"&apos;", "'"}, {"&mdash;", "—"}, {"&ndash;", "–"}, {"&hellip;", "…"}};
  for (const auto& [from, to] : rows) {
    // The search resumes after the replacement, so "&amp;amp;" gives "&amp;" and not "&".
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  // Numeric references come last, so "&amp;#65;" ends as "A", but "&#38;lt;" stops at "&lt;".
  return decodeNumericEntities(text);
}

TEST(PageTextTest, EntitiesDecodeAsRowByRowOnStitchedTexts) {
  // Fragments rather than whole references, so that joining them yields nested, cut and malformed
  // ones.
  const std::string pieces[] = {"&",    "amp;", "lt;", "#", "x",     "27;", "39;",   "nbsp;", "hellip;", "65",
                                "D800", ";",    "a",   "F", "quot;", "&#",  "&amp;", "&#x",   "1F600"};
  std::mt19937 random(55);
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(1, 16);
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    for (int k = length(random); k > 0; --k) text += pieces[pick(random)];
    ASSERT_EQ(decodeEntities(text), decodedRowByRow(text)) << text;
  }
}

TEST(PageTextTest, TidyLinesKeepsIllFormedEnds) {
  // Trimming removes whole well-formed space characters only. C2 A0 is a no-break space and goes,
  // a lone A0 stays, and in C2 A0 A0 the stray last byte also shields the space before it.
  const Case cases[] = {
      {"a\xC2\xA0 \t", "a"},
      {"a\xA0", "a\xA0"},
      {"a\xC2\xA0\xA0", "a\xC2\xA0\xA0"},
      {"a\xE2\x80", "a\xE2\x80"},
      {"a\xE2\x80\xAF\xE3\x80\x80", "a"},
      {"\x80\x80\x80\x80\xC2\xA0", "\x80\x80\x80\x80"},
      {"\xE2\x80\x80x\xE1\x9A\x80", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(tidyLines(c.in), c.out) << c.in;
}

TEST(PageTextTest, TidyLinesTrimsAndDropsEmptyLines) {
  // Only the ends of a line are trimmed: inner double spaces stay, and so does a carriage return
  // before the newline.
  const Case cases[] = {
      {"  a\t\n\n b ", "a\nb"},
      {"a\r\nb", "a\r\nb"},
      {"\n\n x  y \n", "x  y"},
      {"\u00A0a\u00A0\n\u3000", "a"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tidyLines(c.in), c.out) << c.in;
}

TEST(PageTextTest, DurationsInWords) {
  // Anything other than hours and minutes comes back unchanged: days, seconds, a zero duration, or
  // a number without its unit as in "PT1H5".
  const Case cases[] = {{"PT1H30M", "1 hour 30 minutes"}, {"PT45M", "45 minutes"}, {"PT2H", "2 hours"},
                        {"pt1h", "1 hour"},               {"PT1M", "1 minute"},    {"P1DT2H", "P1DT2H"},
                        {"PT30S", "PT30S"},               {"PT0M", "PT0M"},        {"PT1H5", "PT1H5"},
                        {"20 min", "20 min"}};
  for (const auto& c : cases) EXPECT_EQ(humanDuration(c.in), c.out) << c.in;
}

std::string page(const std::string& jsonLD) {
  return "<html><head><script type=\"application/ld+json\">" + jsonLD + "</script></head><body>x</body></html>";
}

TEST(PageTextTest, RecipesFromJsonLD) {
  const std::string graph = R"({"@context":"https://schema.org","@graph":[{"@type":"WebPage"},
    {"@type":"Recipe","name":"Rice &amp; peas","recipeYield":4,"totalTime":"PT1H",
     "recipeIngredient":["1 cup rice"," 2 cups peas "],
     "recipeInstructions":[{"@type":"HowToStep","text":"Rinse."},{"@type":"HowToStep","text":"Boil."}]}]})";
  // The recipe is found beside another object in "@graph"; the numeric yield is written as text
  // and the ingredients are trimmed.
  EXPECT_EQ(recipeText(page(graph)),
            "# Rice & peas\nServes: 4\nTotal time: 1 hour\n\n## Ingredients\n- 1 cup rice\n- 2 cups peas\n\n## Method\n"
            "1. Rinse.\n2. Boil.");

  // The type may sit in a list and in any case, and a single string serves as the ingredient list.
  // A step without text uses its name, and numbering runs on past the section, so "Bake." is 3.
  // With no name, yield or time, the text starts at the blank line before the ingredients.
  const std::string sections = R"({"@type":["Thing","recipe"],"recipeIngredient":"salt",
    "recipeInstructions":[{"@type":"HowToSection","name":"Dough","itemListElement":[{"text":"Mix."},{"name":"Knead."}]},
    "Bake."]})";
  EXPECT_EQ(recipeText(page(sections)), "\n## Ingredients\n- salt\n\n## Method\n\n### Dough\n1. Mix.\n2. Knead.\n3. Bake.");

  EXPECT_FALSE(recipeText(page(R"({"@type":"Recipe","name":"No list"})")));
  EXPECT_FALSE(recipeText(page("{not json")));
  // Beyond the depth limit nothing is found.
  EXPECT_FALSE(recipeText(page(R"([[[[{"@type":"Recipe","recipeIngredient":["x"]}]]]])")));
  // Three enclosing arrays are still searched; the fourth in the check above is one too many.
  EXPECT_TRUE(recipeText(page(R"([[[{"@type":"Recipe","recipeIngredient":["x"]}]]])")));
}

TEST(PageTextTest, JsonValuesAndSteps) {
  using nlohmann::json;
  json values = json::parse(R"({"n":4,"s":"  &lt;b&gt; ","blank":" ","list":[null," ","x"],"obj":{}})");
  EXPECT_EQ(textValue(&values["n"]), "4");
  // The entities are decoded and the resulting "<b>" is kept, not stripped as a tag.
  EXPECT_EQ(textValue(&values["s"]), "<b>");
  EXPECT_FALSE(textValue(&values["blank"]));
  // A list gives its first usable value, so null and the blank string are passed over.
  EXPECT_EQ(textValue(&values["list"]), "x");
  EXPECT_FALSE(textValue(&values["obj"]));
  EXPECT_FALSE(textValue(nullptr));
  EXPECT_EQ(textList(&values["list"]), std::vector<std::string>{"x"});
  EXPECT_EQ(textList(&values["n"]), std::vector<std::string>{"4"});

  json deep = json::parse(R"([[[[[["too deep"]]]]],"kept"])");
  // The string nested too deeply is dropped without losing its sibling.
  EXPECT_EQ(recipeSteps(&deep, 0), std::vector<std::string>{"kept"});
  json emptySection = json::parse(R"({"name":"Only a name","itemListElement":[]})");
  // A section without steps gives nothing at all, not even its heading.
  EXPECT_TRUE(recipeSteps(&emptySection, 0).empty());
}

}  // namespace
}  // namespace halyard::WebSearch
