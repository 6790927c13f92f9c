/*
 * Compares the blocks that parse returns with hand-built ones, using Block's equality. The first
 * table covers how single lines are classified and joined, the second how code fences suspend that
 * classification. Small helpers build the expected items and paragraphs to keep the tables
 * readable.
 */
#include <gtest/gtest.h>

#include "halyard/ui/markdown/markdown_blocks.h"

namespace halyard::markdown {
namespace {

// The expected marker is the same round bullet whether the source line starts with a hyphen, an
// asterisk or a plus sign.
Item bullet(const char* text, int depth = 0) { return {QStringLiteral("\u2022"), QString::fromUtf8(text), depth}; }
// The marker is given as it should be shown, not as written: "12)" in the source is expected as
// "12.".
Item numbered(const char* marker, const char* text, int depth = 0) {
  return {QString::fromUtf8(marker), QString::fromUtf8(text), depth};
}
Block para(const char* text) { return Block::paragraph(QString::fromUtf8(text)); }

TEST(MarkdownBlocks, LinesClassifyOnTheirOwn) {
  struct Case {
    const char* name;
    const char* source;
    std::vector<Block> blocks;
  };
  // CR and LF each end a line, so "one\r\ntwo" has an empty line in the middle and gives two
  // paragraphs. In the same way one U+2028 only joins lines, while two U+0085 in a row split them.
  // Item depth is half the number of leading white space characters, at most 3: 0, 2, 6 and 8
  // spaces give 0, 1, 3 and 3, and a single tab gives 0.
  const std::vector<Case> cases{
      {"empty", "", {}},
      {"blank lines only", "\n  \n\t\n", {}},
      {"lines join into one paragraph", "one\n  two  ", {para("one two")}},
      {"a blank line splits paragraphs", "one\n\ntwo", {para("one"), para("two")}},
      {"CR LF is two line ends", "one\r\ntwo", {para("one"), para("two")}},
      {"other line separators end lines", "one\u2028two\u0085\u0085three", {para("one two"), para("three")}},
      {"heading needs no space", "#Word", {Block::heading("Word", 1)}},
      {"trailing hashes stay", "## Title ##", {Block::heading("Title ##", 2)}},
      {"seven hashes", "####### deep", {Block::heading("deep", 7)}},
      {"a line of hashes is text", "###", {para("###")}},
      {"heading closes a paragraph", "text\n# Head\nmore", {para("text"), Block::heading("Head", 1), para("more")}},
      {"bullet markers", "- a\n* b\n+ c", {Block::list({bullet("a"), bullet("b"), bullet("c")})}},
      {"hyphen then letter is text", "-word", {para("-word")}},
      {"hyphen then tab is text", "-\tword", {para("-\tword")}},
      {"hyphen alone is text", "-", {para("-")}},
      {"three asterisks", "* * *", {Block::list({bullet("* *")})}},
      {"one digit and a dot", "1. first", {Block::list({numbered("1.", "first")})}},
      {"two digits and a parenthesis", "12) twelfth", {Block::list({numbered("12.", "twelfth")})}},
      {"three digits are text", "123. no", {para("123. no")}},
      {"dot then digit is text", "1.5 litres", {para("1.5 litres")}},
      {"dot ending the line is text", "1.", {para("1.")}},
      {"letter before the dot is text", "a. no", {para("a. no")}},
      {"dot and space alone make an item", ". odd", {Block::list({numbered(".", "odd")})}},
      {"non-ASCII digits count", "\u0663. three", {Block::list({numbered("\u0663.", "three")})}},
      {"depths by spaces", "- a\n  - b\n      - c\n        - d",
       {Block::list({bullet("a", 0), bullet("b", 1), bullet("c", 3), bullet("d", 3)})}},
      {"a tab counts as one", "\t- a\n\t\t- b", {Block::list({bullet("a", 0), bullet("b", 1)})}},
      {"text then item", "intro\n- a", {para("intro"), Block::list({bullet("a")})}},
      {"item then text closes the list", "- a\nafter", {Block::list({bullet("a")}), para("after")}},
      {"numbered and bullet mix", "1. one\n- two", {Block::list({numbered("1.", "one"), bullet("two")})}},
      {"a blank line closes the list", "- a\n\n- b", {Block::list({bullet("a")}), Block::list({bullet("b")})}},
      {"quote, table and rule are text", "> quote\n| a | b |\n---", {para("> quote | a | b | ---")}},
  };
  for (const Case& c : cases) {
    // The case name is printed on failure, since the source alone may be blank or hard to read.
    EXPECT_EQ(parse(QString::fromUtf8(c.source)), c.blocks) << c.name;
  }
}

TEST(MarkdownBlocks, FencesKeepTheirLinesVerbatim) {
  struct Case {
    const char* name;
    const char* source;
    std::vector<Block> blocks;
  };
  // Between fences no line is classified or trimmed. A closed fence with no lines still gives an
  // empty block, but an opening fence on the last line gives none. An unterminated fence keeps
  // what follows it, so text cut off in the middle of a code block still shows its code.
  const std::vector<Case> cases{
      {"language name ignored", "```swift\nlet x = 1\n```", {Block::code("let x = 1")}},
      {"two fences give an empty block", "```\n```", {Block::code("")}},
      {"headings, items and blanks stay code", "```\n  # not\n\n- nor\n```", {Block::code("  # not\n\n- nor")}},
      {"a fence closes paragraph and list", "text\n- a\n```\ncode\n```",
       {para("text"), Block::list({bullet("a")}), Block::code("code")}},
      {"unterminated keeps its lines", "before\n```\n  one\n\ntwo", {para("before"), Block::code("  one\n\ntwo")}},
      {"last line opening a fence gives nothing", "text\n```", {para("text")}},
      {"indented fence line", "   ```\nx\n   ```", {Block::code("x")}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse(QString::fromUtf8(c.source)), c.blocks) << c.name;
  }
}

}  // namespace
}  // namespace halyard::markdown
