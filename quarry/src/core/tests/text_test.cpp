#include "quarry/core/text.h"

#include <gtest/gtest.h>

#include <cstring>

namespace quarry::text {
namespace {

TEST(TextTest, CountsCodePointsNotBytes) {
  EXPECT_EQ(char_count("héllo€😀"), 7u);
  EXPECT_EQ(char_offsets("aé").size(), 3u);
  EXPECT_EQ(char_offsets("aé")[2], 3u);
}

TEST(TextTest, PrefixAndSuffixCutBetweenCodePoints) {
  EXPECT_EQ(prefix_chars("héllo€", 2), "hé");
  EXPECT_EQ(prefix_chars("ab", 5), "ab");
  EXPECT_EQ(suffix_chars("héllo€", 2), "o€");
  EXPECT_EQ(suffix_chars("ab", 5), "ab");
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
  EXPECT_EQ(std::memcmp(back.data(), v.data(), 20), 0);
  blob.resize(10);
  EXPECT_EQ(blob_to_vector(blob).size(), 2u);  // trailing partial float ignored
}

}  // namespace
}  // namespace quarry
