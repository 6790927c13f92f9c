#include "halyard/web/lite_page_scan.h"

#include <gtest/gtest.h>

#include <random>

#include "halyard/web/icu_pattern.h"

namespace halyard::WebSearch {
namespace {

constexpr std::string_view kLinkPattern =
    R"(<a[^>]+href=["']([^"']+)["'][^>]*class=['"]result-link['"][^>]*>(.*?)</a>)";
constexpr std::string_view kSnippetPattern = R"(<td[^>]*class=['"]result-snippet['"][^>]*>(.*?)</td>)";

using Groups = std::vector<std::vector<std::string>>;

Groups scannedLinks(std::string_view html) {
  Groups out;
  for (const auto& link : findResultLinks(html))
    out.push_back({std::string(link.href), std::string(link.inner)});
  return out;
}

Groups scannedSnippets(std::string_view html) {
  Groups out;
  for (auto cell : findResultSnippets(html)) out.push_back({std::string(cell)});
  return out;
}

// The expression's own groups after the whole match.
Groups matched(std::string_view pattern, std::string_view html) {
  Groups out;
  for (auto& match : IcuPattern::compile(pattern)->findAll(html)) {
    out.emplace_back(match.groups.begin() + 1, match.groups.end());
  }
  return out;
}

TEST(LitePageScanTest, LinksAsTheExpressionReadsThem) {
  const struct {
    std::string html;
    Groups links;
  } cases[] = {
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
      {"<a href='u' class='result-links'>T</a>", {}},
      {"<ahref='u' class='result-link'>T</a>", {}},
      {"<a href='' class='result-link'>T</a>", {}},
      {"<a href='u'> class='result-link'>T</a>", {}},
      {"<a href='u' class='result-link'>T", {}},
      {"<a class='result-link' href='u'>T</a>", {}},
      {"<abbr href='u' class='result-link'>T\n</a>", {{"u", "T\n"}}},
      {"<a href='1' class='result-link'>A</a><a href='2' class='result-link'>B</a>",
       {{"1", "A"}, {"2", "B"}}},
      // A failed "<a" gives way to the next one inside it.
      {"<a <a href='u' class='result-link'>T</a>", {{"u", "T"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scannedLinks(c.html), c.links) << c.html;
    EXPECT_EQ(matched(kLinkPattern, c.html), c.links) << c.html;
  }
}

TEST(LitePageScanTest, SnippetsAsTheExpressionReadsThem) {
  const struct {
    std::string html;
    Groups cells;
  } cases[] = {
      {"<td class='result-snippet'>S</td>", {{"S"}}},
      {"<TD x CLASS=\"RESULT-\u017FNIPPET' y>S<b>!</b></TD>", {{"S<b>!</b>"}}},
      {"<td class='result-snippet'>a</td><td class='result-snippet'></td>", {{"a"}, {""}}},
      {"<td>no</td><td class='result-snippet'>S</td>", {{"S"}}},
      {"<td class='result-snippet'>open", {}},
      {"<td >class='result-snippet'>S</td>", {}},
      {"<tdx class='result-snippet'>S</td>", {{"S"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scannedSnippets(c.html), c.cells) << c.html;
    EXPECT_EQ(matched(kSnippetPattern, c.html), c.cells) << c.html;
  }
}

// Pages stitched from the pieces both expressions care about, in every order, read by the
// scanner and by the expression matcher alike.
TEST(LitePageScanTest, AgreesWithTheExpressionsOnStitchedPages) {
  // clang-format off
  const std::vector<std::string> pieces = {
      "<a href='u' class='result-link'>", "<A HREF=\"v\" CLASS=\"RESULT-LIN\u212A\">", "<a rel=x href=\"w",
      "<td", "<td class='result-snippet'>", "<a", " href='", "\"", "'", "u", ">", " class='result-link'",
      " class=\"result-snippet\">", "cla\u017F\u017F=", "</a>", "</A>", "</td>", "</TD>", "\n", "\xE2\x84",
      "\xC5", "\u00E9", "<", "=", "<b>x</b>"};
  // clang-format on
  std::mt19937 random(53);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 30);
  size_t links = 0;
  size_t cells = 0;
  for (int page = 0; page < 3000; ++page) {
    std::string html;
    for (int n = length(random); n > 0; --n) html += pieces[pick(random)];
    const auto scanned = scannedLinks(html);
    ASSERT_EQ(scanned, matched(kLinkPattern, html)) << html;
    const auto scannedCells = scannedSnippets(html);
    ASSERT_EQ(scannedCells, matched(kSnippetPattern, html)) << html;
    links += scanned.size();
    cells += scannedCells.size();
  }
  // Enough of the pages hold matches for the comparison to mean something.
  EXPECT_GT(links, 200u);
  EXPECT_GT(cells, 200u);
}

}  // namespace
}  // namespace halyard::WebSearch
