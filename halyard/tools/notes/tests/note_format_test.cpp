/*
 * Pins how markdown is laid out before it becomes rich text. Each case renders a short source and
 * looks at the resulting paragraphs: their text, the runs with font and link, the block facts such
 * as depth or marker, and the indents and spacing drawn from them. A paragraph's text ends in a
 * line feed, so joining the paragraphs gives the whole note. Sizes and indents are exact, so a
 * change of layout has to be repeated here.
 */
#include "halyard/tools/notes/note_format.h"

#include <gtest/gtest.h>

namespace halyard {
namespace {

// The braces fill NoteFont by position, so this parameter order must follow its fields.
NoteFont font(double size, bool mono, bool bold, bool italic) { return {size, mono, bold, italic}; }

std::string texts(const std::vector<NoteParagraph>& paragraphs) {
  std::string all;
  for (const auto& p : paragraphs) all += p.text();
  return all;
}

TEST(NoteFormatTest, HeadingSizesFollowTheLevel) {
  // Sizes shrink to the body's 13 points at level four and stay there, so deeper headings stand
  // out by bold type and spacing alone.
  const struct {
    const char* markdown;
    double size;
  } cases[] = {{"# H", 22}, {"## H", 17}, {"### H", 15}, {"#### H", 13}, {"###### H", 13}};
  for (const auto& c : cases) {
    auto paragraphs = NoteFormat::render(c.markdown);
    // Stops this test when the count is off, since the lines below index the first paragraph.
    ASSERT_EQ(paragraphs.size(), 1u) << c.markdown;
    EXPECT_EQ(paragraphs[0].runs.at(0).font, font(c.size, false, true, false)) << c.markdown;
    EXPECT_EQ(paragraphs[0].style.spacingBefore, 10);
    EXPECT_EQ(paragraphs[0].style.spacingAfter, 4);
    EXPECT_EQ(paragraphs[0].text(), "H\n");
  }
}

TEST(NoteFormatTest, BulletListsHangTheirTextUnderTheFirstWord) {
  auto paragraphs = NoteFormat::render("- one\n- two\n");
  ASSERT_EQ(paragraphs.size(), 2u);
  EXPECT_EQ(paragraphs[0].text(), "•\tone\n");
  EXPECT_EQ(paragraphs[1].text(), "•\ttwo\n");
  for (const auto& p : paragraphs) {
    EXPECT_EQ(p.block.depth, 1);
    // Each level indents by 18 points and the marker takes another 16. The text starts at 18 + 16
    // = 34, where the tab stop also lies, so wrapped lines align with the first word.
    EXPECT_EQ(p.style.firstLineHeadIndent, 18);
    EXPECT_EQ(p.style.headIndent, 34);
    EXPECT_EQ(p.style.tabStop, 34.0);
    EXPECT_EQ(p.style.spacingAfter, 8);
    EXPECT_EQ(p.style.lineHeightMultiple, 1.1);
  }
}

TEST(NoteFormatTest, NumberedAndNestedListsShowTheirOwnItemsMarker) {
  auto paragraphs = NoteFormat::render("3. first\n4. second\n   - inner\n");
  ASSERT_EQ(paragraphs.size(), 3u);
  // Numbering starts from the source's own 3 instead of 1.
  EXPECT_EQ(paragraphs[0].text(), "3.\tfirst\n");
  EXPECT_EQ(paragraphs[1].text(), "4.\tsecond\n");
  EXPECT_EQ(paragraphs[2].text(), "•\tinner\n");
  EXPECT_EQ(paragraphs[2].block.depth, 2);
  // At depth two the marker stands at 2 × 18 = 36 and the text at 36 + 16 = 52.
  EXPECT_EQ(paragraphs[2].style.firstLineHeadIndent, 36);
  EXPECT_EQ(paragraphs[2].style.headIndent, 52);
}

TEST(NoteFormatTest, InlineStylesBecomeRuns) {
  auto paragraphs = NoteFormat::render("Written by **bold** and *soft* ~~gone~~ [site](https://example.com/x)");
  ASSERT_EQ(paragraphs.size(), 1u);
  const auto& runs = paragraphs[0].runs;
  // The plain text between styled words forms runs too: "Written by ", bold, " and ", soft, a
  // space, gone, a space, site.
  ASSERT_EQ(runs.size(), 8u);
  EXPECT_EQ(runs[0].text, "Written by ");
  EXPECT_EQ(runs[0].font, font(13, false, false, false));
  EXPECT_EQ(runs[1].text, "bold");
  EXPECT_EQ(runs[1].font, font(13, false, true, false));
  EXPECT_EQ(runs[3].text, "soft");
  EXPECT_EQ(runs[3].font, font(13, false, false, true));
  EXPECT_EQ(runs[5].text, "gone");
  EXPECT_TRUE(runs[5].strikethrough);
  EXPECT_EQ(runs[7].text, "site");
  EXPECT_EQ(runs[7].link, "https://example.com/x");
  // The space before the link is its own run, so the link does not spread to it.
  EXPECT_FALSE(runs[6].link);
}

TEST(NoteFormatTest, CodeIsMonospacedAndNeverItalic) {
  auto heading = NoteFormat::render("## Run `make`");
  ASSERT_EQ(heading.at(0).runs.size(), 2u);
  // Inline code changes only the family here: it keeps the heading's 17 points and bold type.
  EXPECT_EQ(heading[0].runs[1].font, font(17, true, true, false));

  auto fenced = NoteFormat::render("```\nint x;\nint y;\n```\n");
  // A fenced block is one paragraph with its line feeds inside, set at 12 points and single line
  // height.
  ASSERT_EQ(fenced.size(), 1u);
  EXPECT_EQ(fenced[0].text(), "int x;\nint y;\n");
  EXPECT_EQ(fenced[0].runs[0].font, font(12, true, false, false));
  EXPECT_EQ(fenced[0].style.lineHeightMultiple, 1.0);

  auto quotedCode = NoteFormat::render("> *a* `b`");
  ASSERT_EQ(quotedCode.size(), 1u);
  // Quoted text is italic anyway, so the emphasised "a" and the plain space after it share a font
  // and merge into one run. The code after it loses the italics.
  ASSERT_EQ(quotedCode[0].runs.size(), 2u);
  EXPECT_EQ(quotedCode[0].runs[0].text, "a ");
  EXPECT_EQ(quotedCode[0].runs[0].font, font(13, false, false, true));
  EXPECT_EQ(quotedCode[0].runs[1].font, font(13, true, false, false));
}

TEST(NoteFormatTest, QuotesAndRules) {
  auto quote = NoteFormat::render("> said so");
  ASSERT_EQ(quote.size(), 1u);
  EXPECT_TRUE(quote[0].block.isQuote);
  EXPECT_EQ(quote[0].block.depth, 1);
  EXPECT_FALSE(quote[0].block.marker);
  // A quote has no marker, so both indents are the same 18 points and no tab stop is needed.
  EXPECT_EQ(quote[0].style.firstLineHeadIndent, 18);
  EXPECT_EQ(quote[0].style.headIndent, 18);
  EXPECT_FALSE(quote[0].style.tabStop);
  EXPECT_EQ(quote[0].runs[0].font, font(13, false, false, true));

  auto rule = NoteFormat::render("above\n\n---\n\nbelow");
  ASSERT_EQ(rule.size(), 3u);
  EXPECT_TRUE(rule[1].block.isRule);
  EXPECT_EQ(rule[1].text(), NoteFormat::ruleText() + "\n");
  EXPECT_EQ(rule[1].runs[0].font, font(13, false, false, false));
  // Spelled out by hand as 24 line-drawing characters, so that ruleText is checked against
  // something other than itself.
  std::string expected;
  for (int i = 0; i < 24; ++i) expected += "\u2500";
  EXPECT_EQ(NoteFormat::ruleText(), expected);
}

TEST(NoteFormatTest, AnyTextBecomesParagraphsWithoutLoss) {
  // A single line feed becomes a space, while two trailing blanks or an empty line each end up as
  // one line feed.
  EXPECT_EQ(texts(NoteFormat::render("plain\nsoft break\n\nnext  \nhard")), "plain soft break\nnext\nhard\n");
  EXPECT_TRUE(NoteFormat::render("").empty());
  // Marks that are never closed stay in the text as typed.
  EXPECT_EQ(texts(NoteFormat::render("[unclosed *emph `code")), "[unclosed *emph `code\n");
}

}  // namespace
}  // namespace halyard
