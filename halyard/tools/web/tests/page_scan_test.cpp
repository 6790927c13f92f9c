/*
 * Holds the page scanners to the regular expressions they stand for. Each Finder pairs a scanner
 * with its pattern, matched runs that pattern through ICU, and both sides are reduced to Groups,
 * one row of captured strings per match, so they compare directly. Fixed tables pin the answer for
 * both sides, then random pages check that the two agree where no answer was written down. A
 * change to a pattern or its scanner therefore has to be made to both.
 */
#include "halyard/tools/web/page_scan.h"

#include <gtest/gtest.h>
#include <unicode/uregex.h>
#include <unicode/utext.h>

#include <functional>
#include <random>

namespace halyard::WebSearch {
namespace {

using Groups = std::vector<std::vector<std::string>>;

// One finder beside the expression it stands for.
struct Finder {
  const char* name;
  // A view, so it must point at storage that outlives the Finder; the string literals used below
  // do.
  std::string_view pattern;
  std::function<Groups(std::string_view)> scan;
};

// Gives single-capture scanners the same shape as matched: one row per match, holding one string.
Groups contents(const std::vector<std::string_view>& found) {
  Groups out;
  for (auto piece : found) out.push_back({std::string(piece)});
  return out;
}

const Finder kLinks{"links", R"(<a[^>]+href=["']([^"']+)["'][^>]*class=['"]result-link['"][^>]*>(.*?)</a>)",
                    [](std::string_view html) {
                      Groups out;
                      // The order inside a row must follow the pattern's capture groups: group 1
                      // is the href, group 2 the inner HTML.
                      for (const auto& link : findResultLinks(html))
                        out.push_back({std::string(link.href), std::string(link.inner)});
                      return out;
                    }};
const Finder kSnippets{"snippets", R"(<td[^>]*class=['"]result-snippet['"][^>]*>(.*?)</td>)",
                       [](std::string_view html) { return contents(findResultSnippets(html)); }};
const Finder kJsonLD{"JSON-LD", R"(<script[^>]*type=["']application/ld\+json["'][^>]*>(.*?)</script>)",
                     [](std::string_view html) { return contents(findJsonLDBlocks(html)); }};

// Every match of the expression as ICU itself reads it (caseless, dot matches all) over the
// UTF-8 bytes: the groups after the whole match, cut out by their byte offsets.
Groups matched(std::string_view pattern, std::string_view html) {
  // ICU calls do nothing once status holds a failure, so the calls can be chained and checked once
  // at the end.
  UErrorCode status = U_ZERO_ERROR;
  UText* patternText = utext_openUTF8(nullptr, pattern.data(), static_cast<int64_t>(pattern.size()), &status);
  URegularExpression* regex =
      uregex_openUText(patternText, UREGEX_CASE_INSENSITIVE | UREGEX_DOTALL, nullptr, &status);
  // The UText refers to the caller's bytes without copying them, so html must stay alive until
  // utext_close.
  UText* text = utext_openUTF8(nullptr, html.data(), static_cast<int64_t>(html.size()), &status);
  uregex_setUText(regex, text, &status);
  const int32_t groups = uregex_groupCount(regex, &status);
  Groups out;
  while (U_SUCCESS(status) && uregex_findNext(regex, &status)) {
    std::vector<std::string> match;
    for (int32_t g = 1; g <= groups; ++g) {
      // Over a UTF-8 UText the native offsets are byte offsets, which is what substr needs. No
      // group in the three patterns is optional, so a match always sets begin and end.
      const int64_t begin = uregex_start64(regex, g, &status);
      const int64_t end = uregex_end64(regex, g, &status);
      match.emplace_back(html.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
    }
    out.push_back(std::move(match));
  }
  // EXPECT rather than ASSERT: a fatal assertion cannot be used in a function that returns a
  // value, and the handles below still get closed.
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  uregex_close(regex);
  utext_close(text);
  utext_close(patternText);
  return out;
}

struct Case {
  std::string html;
  Groups groups;
};

// Checks scanner and expression separately against the written answer, so a failure shows which of
// the two departs from it.
void expectBothRead(const Finder& finder, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(finder.scan(c.html), c.groups) << finder.name << ": " << c.html;
    EXPECT_EQ(matched(finder.pattern, c.html), c.groups) << finder.name << ": " << c.html;
  }
}

TEST(PageScanTest, LinksAsTheExpressionReadsThem) {
  // Caseless matching folds U+212A to k, U+017F to s, and both U+00DF and U+1E9E to "ss". So "cla"
  // plus U+00DF reads as "class", while "clas" plus U+00DF reads as "classs" and fails. Nothing
  // demands a word boundary after "<a", so "<abbr " matches, but "<ahref" fails because at least
  // one character must stand before "href".
  expectBothRead(kLinks, {
      {"<a href=\"u\" class='result-link'>T</a>", {{"u", "T"}}},
      // The last "href=" in the tag that leads to a match wins; the value may run past ">".
      {"<a href='a' href='b' class=\"result-link\">T</a>", {{"b", "T"}}},
      {"<a href='a' class='result-link' href='b'>T</a>", {{"a", "T"}}},
      {"<a href=\"x>y\" class='result-link'>T</a>", {{"x>y", "T"}}},
      {"<a x href='u' class='result-link'>T</a>", {{"u", "T"}}},
      // The quotes need not pair; the inner HTML stops at the first closing tag.
      {"<a href=\"u' class=\"result-link'>A<b>B</b></a></a>", {{"u", "A<b>B</b>"}}},
      {"<A HREF='U' CLASS='RESULT-LIN\u212A'>T</A>", {{"U", "T"}}},
      {"<a href='u' cla\u017F\u017F='re\u017Fult-link'>T</a>", {{"u", "T"}}},
      {"<a href='u' cla\u00DF='result-link'>T</a><a href='v' CLA\u1E9E='result-link'>U</a>", {{"u", "T"}, {"v", "U"}}},
      {"<a href='u' clas\u00DF='result-link'>T</a>", {}},
      {"<a href='u' class='result-links'>T</a>", {}},
      {"<ahref='u' class='result-link'>T</a>", {}},
      {"<a href='' class='result-link'>T</a>", {}},
      {"<a href='u'> class='result-link'>T</a>", {}},
      {"<a href='u' class='result-link'>T", {}},
      {"<a class='result-link' href='u'>T</a>", {}},
      {"<abbr href='u' class='result-link'>T\n</a>", {{"u", "T\n"}}},
      {"<a href='1' class='result-link'>A</a><a href='2' class='result-link'>B</a>", {{"1", "A"}, {"2", "B"}}},
      // A failed "<a" gives way to the next one inside it.
      {"<a <a href='u' class='result-link'>T</a>", {{"u", "T"}}},
      {"", {}},
  });
}

TEST(PageScanTest, ElementContentsAsTheExpressionsReadThem) {
  // Empty contents still count as a match and give an empty string, unlike an empty href, which
  // needs at least one character. The attribute has to stand before the tag's first ">", so "<td
  // >class=..." gives nothing.
  expectBothRead(kSnippets, {
      {"<td class='result-snippet'>S</td>", {{"S"}}},
      {"<TD x CLASS=\"RESULT-\u017FNIPPET' y>S<b>!</b></TD>", {{"S<b>!</b>"}}},
      {"<td class='result-snippet'>a</td><td class='result-snippet'></td>", {{"a"}, {""}}},
      {"<td>no</td><td class='result-snippet'>S</td>", {{"S"}}},
      {"<td cla\u00DF='result-snippet'>S</td>", {{"S"}}},
      {"<td class='result-snippet'>open", {}},
      {"<td >class='result-snippet'>S</td>", {}},
      {"<tdx class='result-snippet'>S</td>", {{"S"}}},
  });
  // Folding applies to the tag names as well, so a closing tag spelled with U+017F ends the block.
  expectBothRead(kJsonLD, {
      {"<script type=\"application/ld+json\">{\"a\":1}</script>", {{"{\"a\":1}"}}},
      {"<SCRIPT id=x TYPE='APPLICATION/LD+JSON' async>[1]</\u017FCRIPT>after</script>", {{"[1]"}}},
      {"<\u017Fcript type='application/ld+j\u017Fon'>x</script><script type='application/ld+json'>y</script>",
       {{"x"}, {"y"}}},
      {"<script type='application/json'>{}</script>", {}},
      {"<script>var t = \"type='application/ld+json'\"</script>", {}},
      {"<script type='application/ld+json'>{}", {}},
  });
}

// Pages stitched from the pieces the expressions care about, in every order, read by the
// scanner and by the expression matcher alike.
TEST(PageScanTest, AgreesWithTheExpressionsOnStitchedPages) {
  // clang-format off
  const std::vector<std::string> pieces = {
      "<a href='u' class='result-link'>", "<A HREF=\"v\" CLASS=\"RESULT-LIN\u212A\">", "<a rel=x href=\"w",
      "<td", "<td class='result-snippet'>", "<a", " href='", "\"", "'", "u", ">", " class='result-link'",
      " class=\"result-snippet\">", "cla\u017F\u017F=", "cla\u00DF=", "</a>", "</A>", "</td>", "</TD>", "\n",
      "\xE2\x84", "\xC5", "\xC3", "\u00E9", "<", "=", "<b>x</b>", "<script type='application/ld+json'>",
      "<script", " type=\"application/ld+j\u017Fon\"", "</script>", "</\u017Fcript>", "{}"};
  // clang-format on
  std::mt19937 random(53);
  // Both bounds are inclusive, hence size() - 1.
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 30);
  size_t found[3] = {0, 0, 0};
  for (int page = 0; page < 3000; ++page) {
    std::string html;
    // Joins 1 to 30 pieces. Some are broken UTF-8, such as a lone C5, so ill-formed bytes are
    // compared too.
    for (int n = length(random); n > 0; --n) html += pieces[pick(random)];
    size_t k = 0;
    for (const Finder* finder : {&kLinks, &kSnippets, &kJsonLD}) {
      const Groups scanned = finder->scan(html);
      // Stops at the first page the two read differently and prints it whole, ready to be added to
      // a table above.
      ASSERT_EQ(scanned, matched(finder->pattern, html)) << finder->name << ": " << html;
      // k follows the order of the finder list: 0 for links, 1 for snippets, 2 for JSON-LD.
      found[k++] += scanned.size();
    }
  }
  // Enough of the pages hold matches for the comparison to mean something.
  for (size_t count : found) EXPECT_GT(count, 200u);
}

}  // namespace
}  // namespace halyard::WebSearch
