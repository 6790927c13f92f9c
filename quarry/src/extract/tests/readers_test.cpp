/*
 * Checks the readers for HTML and plain text, from the pure conversions up to reading files. The
 * conversions are tested on strings, including broken markup and invalid UTF-8; the file tests
 * then cover the size cap, the decoding and the error for a missing file.
 */
#include "quarry/extract/readers.h"

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"

namespace quarry {
namespace {

TEST(HtmlTest, StripsTagsDecodesEntitiesAndFoldsWhitespace) {
  struct Case {
    std::string html;
    std::string text;
  };
  // A numeric reference without digits or without its semicolon stays as written, while 0, a
  // surrogate or a value above 0x10FFFF becomes U+FFFD.
  const Case cases[] = {
      {"<p>a</p><p>b</p>", "a\n\nb"},
      {"x<br/>y", "x\ny"},
      {"<B>bold</B> text", "bold text"},
      {"<UL><LI>one<LI>two</UL>", "one\ntwo"},
      {"<style>p{color:red}</style>After", "After"},
      {"<script src=x />Body", "Body"},
      {"a < b", "a < b"},
      {"a <b c> d", "a d"},
      // References are decoded once, numeric ones too.
      {"a &amp;lt; b", "a &lt; b"},
      {"&#8217;", "\u2019"},
      {"Borrow&#60;T&#x3E; &#X3c;", "Borrow<T> <"},
      {"&#0; &#xD800; &#x110000;", "\uFFFD \uFFFD \uFFFD"},
      {"&#60 &#; &#x; &bogus; R&D &", "&#60 &#; &#x; &bogus; R&D &"},
      {"&quot;q&quot; &apos;s&#39;", "\"q\" 's'"},
      {"x&nbsp;&nbsp;y", "x y"},
      {"\n\n<p>one</p>\n\n\n\n<p>two</p>\n\n", "one\n\ntwo"},
      {"<!-- note -->kept", "kept"},
      {"a\r\nb", "a\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
}

TEST(HtmlTest, LessThanInsideScriptOrStyleKeepsTheRestOfThePage) {
  EXPECT_EQ(html_to_text("<script>if (a<b) go();</script>Tail"), "Tail");
  EXPECT_EQ(html_to_text("<style>a<b{}</style><p>Kept</p>"), "Kept");
  EXPECT_EQ(html_to_text("<SCRIPT>x = '</div>' < 3;</Script >After <b>all</b>"), "After all");
  // Without an end tag the skip runs to the end of the input.
  EXPECT_EQ(html_to_text("<script>never closed <p>lost"), "");
  // Only the same element's name ends the skip: not a longer name, not an unclosed "</".
  EXPECT_EQ(html_to_text("<script>a</scripts>b< /script\n>Tail"), "Tail");
  EXPECT_EQ(html_to_text("<style></st</sty</style"), "");
  // Guards the running time: searching to the end of the input from each of the 100,000 openings
  // would take about ten billion steps.
  std::string many_unclosed = "<script>";
  for (int i = 0; i < 100000; ++i) many_unclosed += "</";
  EXPECT_EQ(html_to_text(many_unclosed + "</script>Tail"), "Tail");
}

TEST(Utf8Test, MaximalInvalidSubpartsBecomeOneReplacementEach) {
  EXPECT_EQ(lossy_utf8("caf\xE9"), "caf\uFFFD");
  // The literal is split because "b" is a hex digit and would otherwise join the \x82 escape. E2
  // 82 is a valid start cut short, so it gives one replacement.
  EXPECT_EQ(lossy_utf8("a\xE2\x82"
                       "b"),
            "a\uFFFD"
            "b");
  EXPECT_EQ(lossy_utf8("\xF0\x9F\x98"), "\uFFFD");
  // C0 can never start a character, so both bytes are replaced separately.
  EXPECT_EQ(lossy_utf8("\xC0\xAF"), "\uFFFD\uFFFD");
  // ED A0 80 would encode a surrogate; A0 may not follow ED, so each byte counts alone.
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(lossy_utf8("ok \xC3\xA9"), "ok \xC3\xA9");
}

TEST(ReadPlainTest, ReadsDecodesAndCaps) {
  testkit::TempDir dir;
  EXPECT_EQ(*read_plain(dir.write("empty.txt", "")), "");
  // A byte order mark is kept as part of the text.
  EXPECT_EQ(*read_plain(dir.write("bom.txt", "\xEF\xBB\xBFhi")), "\xEF\xBB\xBFhi");

  auto big = read_plain(dir.write("big.txt", std::string(3 * 1024 * 1024, 'a')));
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->size(), kTextCapBytes);

  // A two-byte character starting one byte below the cap is cut whole.
  std::string straddling(kTextCapBytes - 1, 'a');
  straddling += "\xC3\xA9tail";
  auto cut = read_plain(dir.write("cut.txt", straddling));
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->size(), kTextCapBytes - 1);

  auto missing = read_plain(dir / "missing.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "could not read " + (dir / "missing.txt").string());
  // Two links: the context naming the path, and the system's reason beneath it.
  EXPECT_EQ(missing.error().chain().size(), 2u);
}

TEST(ReadHtmlTest, ReadsAFile) {
  testkit::TempDir dir;
  EXPECT_EQ(*read_html(dir.write("p.html", "<html><body><h1>Title</h1>caf\xE9</body></html>")),
            "Title\ncaf\uFFFD");
}

}  // namespace
}  // namespace quarry
