/*
 * Checks the text helpers, the vector blob format and the two kinds of escaping against literal
 * inputs. The escaping cases sit in tables of input and expected output, with bytes spelled as hex
 * escapes so that malformed UTF-8 can be written down. Display names are also turned back into
 * their raw bytes.
 */
#include "quarry/core/text.h"

#include <gtest/gtest.h>

#include <cstring>

namespace quarry::text {
namespace {

TEST(TextTest, CountsCodePointsNotBytes) {
  // Seven code points in thirteen bytes: é takes two, € three and the emoji four.
  EXPECT_EQ(char_count("héllo€😀"), 7u);
  EXPECT_EQ(char_offsets("aé").size(), 3u);
  // The offsets are 0, 1 and 3; the last is the text's size, as é fills bytes 1 and 2.
  EXPECT_EQ(char_offsets("aé")[2], 3u);
}

TEST(TextTest, PrefixAndSuffixCutBetweenCodePoints) {
  EXPECT_EQ(prefix_chars("héllo€", 2), "hé");
  EXPECT_EQ(prefix_chars("ab", 5), "ab");
  EXPECT_EQ(suffix_chars("héllo€", 2), "o€");
  EXPECT_EQ(suffix_chars("ab", 5), "ab");
  // With n = 0 the walk covers the whole text and leaves an empty view at its end.
  EXPECT_EQ(suffix_chars("ab", 0), "");
}

TEST(TextTest, TrimsUnicodeWhitespace) {
  EXPECT_EQ(trim("\u00a0\u3000 word \u2029\n"), "word");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim_start(" \tx y "), "x y ");
}

TEST(TextTest, SplitsOnWhitespaceRunsAndLowercases) {
  auto words = split_whitespace("  Hello\u2003\u2003WORLD\nÄbc ");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[2], "Äbc");
  EXPECT_EQ(to_lower("ÄBC Ω"), "äbc ω");
}

}  // namespace
}  // namespace quarry::text

#include "quarry/core/vector_blob.h"

namespace quarry {
namespace {

TEST(VectorBlobTest, LittleEndianFloatsRoundTripBitForBit) {
  std::vector<float> v = {1.0f, -0.0f, 3.14159f, 1e-38f, -2.5e10f};
  auto blob = vector_to_blob(v);
  ASSERT_EQ(blob.size(), 20u);
  EXPECT_EQ(blob[0], 0x00);  // 1.0f = 0x3F800000, low byte first
  EXPECT_EQ(blob[3], 0x3F);
  auto back = blob_to_vector(blob);
  ASSERT_EQ(back.size(), v.size());
  // Comparing bytes tells -0.0f from 0.0f, which == would treat as equal.
  EXPECT_EQ(std::memcmp(back.data(), v.data(), 20), 0);
  // Ten bytes hold two floats and two spare bytes.
  blob.resize(10);
  EXPECT_EQ(blob_to_vector(blob).size(), 2u);  // trailing partial float ignored
}

// What a terminal would obey is shown as text instead; everything else passes unchanged.
TEST(TerminalSafeTest, ControlSequencesAreShownNotObeyed) {
  // One literal is split after \x9B because a hex escape would otherwise take in the digit 2 that
  // follows. The NUL case passes its length, since a plain C string would end at the NUL.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain caf\xC3\xA9 \xE2\x82\xAC\ttab", "plain caf\xC3\xA9 \xE2\x82\xAC\ttab"},
      {"\x1B[2Jcleared", "\\x1B[2Jcleared"},
      {"\x1B]0;title\x07", "\\x1B]0;title\\x07"},
      {"\x1B]52;c;ZXZpbA==\x1B\\", "\\x1B]52;c;ZXZpbA==\\x1B\\"},
      {"csi \xC2\x9B" "2J and nel \xC2\x85", "csi \\u{9B}2J and nel \\u{85}"},
      {"nbsp \xC2\xA0 kept", "nbsp \xC2\xA0 kept"},
      {"del\x7F cr\r nul", "del\\x7F cr\\x0D nul"},
      {"col-\xFF.txt and \xE2\x82", "col-\\xFF.txt and \\xE2\\x82"},
      {std::string("a\0b", 3), "a\\x00b"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::terminal_safe(c.in), c.out) << c.in;
}

TEST(DisplayNameTest, BytesThatAreNotUtf8AreEscapedAndRead) {
  struct Case {
    std::string raw, shown;
  } cases[] = {
      {"plain/caf\xC3\xA9.txt", "plain/caf\xC3\xA9.txt"},
      {"col-\xFF.txt", "col-\\xFF.txt"},
      {"col-\xFE.txt", "col-\\xFE.txt"},
      {"cut-\xE2\x82.txt", "cut-\\xE2\\x82.txt"},
      {"mixed-\xC3\xA9-\xC0\xAF", "mixed-\xC3\xA9-\\xC0\\xAF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::display_name(c.raw), c.shown) << c.raw;
    EXPECT_EQ(text::name_from_display(c.shown), c.raw) << c.shown;
  }
  // Z is no hex digit, and the last "\x" has no digits at all.
  EXPECT_EQ(text::name_from_display("a\\x4Z b\\x"), "a\\x4Z b\\x");  // not an escape: kept
  EXPECT_EQ(text::name_from_display("\\xff"), "\xFF");
}

}  // namespace
}  // namespace quarry
