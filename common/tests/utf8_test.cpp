/*
 * Covers validation, lossy repair and the reading and writing of single code points, with the byte
 * sequences spelled out as escapes. The code point test feeds what utf8_append writes to
 * utf8_next, so the two must agree on both value and length.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(Utf8, ValidityAndLossyRepair) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"plain", true},          {"\xc3\xa9", true},          {"\xf0\x9f\x98\x80", true},
      {"\xc0\xaf", false},      // overlong
      {"\xed\xa0\x80", false},  // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe2\x82", false},      // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
  // The number of U+FFFD marks matters: a cut but so far correct sequence such as E2 82 becomes
  // one mark, while in C0 AF and ED A0 80 no two bytes begin a valid sequence, so each byte gets
  // its own.
  struct Lossy {
    std::string_view in, out;
  } lossy[] = {
      {"a\xe2\x82" "b", "a\xEF\xBF\xBD" "b"},
      {"caf\xe9", "caf\xEF\xBF\xBD"},
      {"\xf0\x9f\x98", "\xEF\xBF\xBD"},
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"ok \xc3\xa9", "ok \xc3\xa9"},
  };
  for (const auto& c : lossy) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(Utf8, CodePointsWriteAndReadBack) {
  struct Case {
    char32_t cp;
    std::string_view bytes;
  };
  const Case cases[] = {{U'A', "A"},
                        {0xE9, "\xc3\xa9"},
                        {0x20AC, "\xe2\x82\xac"},
                        {0xFFFF, "\xef\xbf\xbf"},
                        {0x1F600, "\xf0\x9f\x98\x80"},
                        {0x10FFFF, "\xf4\x8f\xbf\xbf"},
                        {0x110000, ""}};
  for (const auto& c : cases) {
    std::string out;
    utf8_append(out, c.cp);
    EXPECT_EQ(out, c.bytes) << std::hex << static_cast<uint32_t>(c.cp);
    // 0x110000 is one past the last code point, so nothing is appended and there is nothing to
    // read back.
    if (out.empty()) continue;
    size_t at = 0;
    EXPECT_EQ(utf8_next(out, at), c.cp);
    EXPECT_EQ(at, out.size());
  }
  // A sequence cut off by the end reads as its lead byte alone.
  const std::string cut = "\xe2\x82";
  size_t at = 0;
  // The value alone could also mean U+00E2, whose full encoding takes two bytes; the position
  // moving by just one tells them apart.
  EXPECT_EQ(utf8_next(cut, at), 0xE2u);
  EXPECT_EQ(at, 1u);
}

}  // namespace
}  // namespace common
