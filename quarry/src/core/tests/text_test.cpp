#include "quarry/core/sha256.h"
#include "quarry/core/text.h"

#include <gtest/gtest.h>

namespace quarry::text {
namespace {

TEST(TextTest, CountsCodePointsNotBytes) {
  EXPECT_EQ(char_count("héllo€😀"), 7u);
  EXPECT_EQ(char_offsets("aé").size(), 3u);
  EXPECT_EQ(char_offsets("aé")[2], 3u);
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

TEST(TextTest, Sha256HexOfKnownInputs) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace quarry::text
