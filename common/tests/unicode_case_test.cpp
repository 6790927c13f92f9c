#include "common/unicode_case.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(UnicodeCase, LowerCaseMapsEveryCodePointIncludingTheTwoSpecialCases) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"Llama.CPP", "llama.cpp"},
      {"\xC3\x84" "BC \xCE\xA9", "\xC3\xA4" "bc \xCF\x89"},        // ÄBC Ω
      {"\xE2\x84\xAA", "k"},                                      // Kelvin sign
      {"\xC4\xB0", "i\xCC\x87"},                                  // İ
      {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},                   // ΟΣ: final sigma
      {"\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF"},                   // ΣΟ: ordinary sigma
      {"\xCE\xA3", "\xCF\x83"},                                   // a lone capital sigma
      {"a\xFF" "B", "a\xFF" "b"},                                 // ill-formed byte kept
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_to_lower(c.in), c.out) << c.in;
}

TEST(UnicodeCase, TrimRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"  bf16\n", "bf16"},
      {"\xE3\x80\x80" "a b\xC2\xA0", "a b"},  // ideographic space, no-break space
      {"\t\r\n", ""},
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},  // zero-width space is not white space
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace common
