/*
 * Checks the inline parser by reducing its runs to one compact string and comparing that with a
 * table of expected pictures. Further tests look at plain text, rich text escaping and very deep
 * nesting. Each test calls styled on its own source, and no state is shared between them.
 */
#include <gtest/gtest.h>

#include "halyard/ui/markdown/inline_markdown.h"

namespace halyard::markdown {
namespace {

// A compact picture of the runs: emphasis _x_, strong *x*, code `x`, strike ~x~, link [x](d).
QString sketch(const std::vector<InlineRun>& runs) {
  QString out;
  for (const InlineRun& run : runs) {
    QString piece = run.text;
    // The marks nest in a fixed order, code innermost and link outermost, so a run that is both
    // strong and emphasised reads *_both_* however the source wrote it.
    if (run.code) piece = "`" + piece + "`";
    if (run.emphasis) piece = "_" + piece + "_";
    if (run.strong) piece = "*" + piece + "*";
    if (run.strikethrough) piece = "~" + piece + "~";
    if (!run.link.isEmpty()) piece = "[" + piece + "](" + run.link + ")";
    // The closing bar shows where runs split: "an |_emphasis_| here|" is three runs, and a
    // needless split would fail the comparison.
    out += piece + "|";
  }
  return out;
}

TEST(InlineMarkdown, StylesRunsAndLeavesTheRestLiteral) {
  struct Case {
    const char* source;
    const char* runs;
  };
  // Markers that find no partner must come back as literal text, as must block markup such as #
  // and a leading hyphen.
  const std::vector<Case> cases{
      {"plain  text\twith  spaces", "plain  text\twith  spaces|"},
      {"an *emphasis* here", "an |_emphasis_| here|"},
      {"an _emphasis_ here", "an |_emphasis_| here|"},
      {"**strong** and __strong__", "*strong*| and |*strong*|"},
      {"~~gone~~", "~gone~|"},
      {"`code *not* styled`", "`code *not* styled`|"},
      {"``a ` b``", "`a ` b`|"},
      {"*a **b** c*", "_a _|*_b_*|_ c_|"},
      {"**a *b* c**", "*a *|*_b_*|* c*|"},
      {"***both***", "*_both_*|"},
      {"*a **b***", "_a _|*_b_*|"},
      {"**unclosed", "**unclosed|"},
      {"*unclosed and `open", "*unclosed and `open|"},
      {"3 * 4 * 5", "3 * 4 * 5|"},
      {"snake_case_name", "snake_case_name|"},
      {"\\*escaped\\*", "*escaped*|"},
      {"see [the *docs*](https://x.org/a) now", "see |[the ](https://x.org/a)|[_docs_](https://x.org/a)| now|"},
      {"[no destination] here", "[no destination] here|"},
      {"[broken](no close", "[broken](no close|"},
      {"# not a heading\n- nor an item", "# not a heading\n- nor an item|"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sketch(styled(QString::fromUtf8(c.source))), QString::fromUtf8(c.runs)) << c.source;
  }
}

TEST(InlineMarkdown, RichTextEscapesEverything) {
  // The quotes in the link target must become &quot;, or they would end the href attribute early.
  const auto runs = styled("<b>x</b> & [y](https://a.b/?q=\"1\")");
  EXPECT_EQ(plainText(runs), "<b>x</b> & y");
  EXPECT_EQ(toRichText(runs), "&lt;b&gt;x&lt;/b&gt; &amp; <a href=\"https://a.b/?q=&quot;1&quot;\">y</a>");
}

TEST(InlineMarkdown, DeepNestingStaysLiteralBeyondTheLimit) {
  QString source;
  for (int i = 0; i < 200; ++i) source += "[";
  source += "x";
  for (int i = 0; i < 200; ++i) source += "](u)";
  // Only the survival of the innermost x is checked, so the exact depth limit can change without
  // touching this test.
  EXPECT_TRUE(plainText(styled(source)).contains("x"));
}

}  // namespace
}  // namespace halyard::markdown
