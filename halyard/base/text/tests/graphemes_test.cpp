/*
 * Checks counting, cutting and upper-casing by reader-visible characters against literal UTF-8
 * bytes, spelled as hex escapes so that an editor cannot recompose an accent unnoticed.
 */
#include "halyard/base/text/graphemes.h"

#include <gtest/gtest.h>

#include <string>

namespace halyard {
namespace {

TEST(GraphemesTest, CountsWhatAReaderSeesAsOneCharacter) {
  const std::pair<std::string, size_t> cases[] = {
      {"", 0},
      {"abc", 3},
      {"e\xCC\x81t\xC3\xA9", 3},                      // e + combining acute, t, precomposed é
      {"\xF0\x9F\x87\xAC\xF0\x9F\x87\xA7!", 2},       // a flag (two regional indicators), !
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1},        // thumbs up with a skin tone
      {"a\r\nb", 3},                                  // CR LF is one character
      {"\xE2\x80\x94", 1},                            // em dash
  };
  for (const auto& [text, count] : cases) EXPECT_EQ(graphemeCount(text), count) << text;
}

TEST(GraphemesTest, PrefixStopsAtCharacterBoundaries) {
  // Three bytes of accented e, one of t, eight of flag and one of z: 13 bytes but 4 characters.
  const std::string text = "e\xCC\x81t\xF0\x9F\x87\xAC\xF0\x9F\x87\xA7z";
  EXPECT_EQ(graphemePrefix(text, 0), "");
  EXPECT_EQ(graphemePrefix(text, 1), "e\xCC\x81");
  EXPECT_EQ(graphemePrefix(text, 3), "e\xCC\x81t\xF0\x9F\x87\xAC\xF0\x9F\x87\xA7");
  // Since 4 is below the 13 bytes, this walks the boundaries to the end, while 99 returns early on
  // the byte length.
  EXPECT_EQ(graphemePrefix(text, 4), text);
  EXPECT_EQ(graphemePrefix(text, 99), text);
}

TEST(GraphemesTest, SuffixStartsAtACharacterBoundary) {
  const std::string text = "e\xCC\x81t\xF0\x9F\x87\xAC\xF0\x9F\x87\xA7!";
  EXPECT_EQ(graphemeSuffix(text, 0), "");
  // The characters end at bytes 3, 4, 12 and 13, so keeping two cuts at ends[4 - 2 - 1], byte 4.
  EXPECT_EQ(graphemeSuffix(text, 2), "\xF0\x9F\x87\xAC\xF0\x9F\x87\xA7!");
  EXPECT_EQ(graphemeSuffix(text, 3), "t\xF0\x9F\x87\xAC\xF0\x9F\x87\xA7!");
  EXPECT_EQ(graphemeSuffix(text, 4), text);
  EXPECT_EQ(graphemeSuffix(text, 99), text);
}

TEST(GraphemesTest, MalformedBytesStillCountAndNeverSplitValidOnes) {
  // The stray 0xFF counts as one character and the two bytes of é still count as one, so four
  // bytes give three.
  const std::string text = "a\xFF\xC3\xA9";
  EXPECT_EQ(graphemeCount(text), 3u);
  EXPECT_EQ(graphemePrefix(text, 2), "a\xFF");
}

TEST(GraphemesTest, UppercasesTheWholeFirstCharacterOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"icloud search", "Icloud search"},
      {"\xC3\x9F x", "SS x"},                      // ß
      {"e\xCC\x81t\xC3\xA9", "E\xCC\x81t\xC3\xA9"},  // the accent stays with its letter
      {"1abc", "1abc"},
      {"\xC3\xA9l\xC3\xA9", "\xC3\x89l\xC3\xA9"},
  };
  for (const auto& [text, upper] : cases) EXPECT_EQ(uppercaseFirstCharacter(text), upper) << text;
}

}  // namespace
}  // namespace halyard
