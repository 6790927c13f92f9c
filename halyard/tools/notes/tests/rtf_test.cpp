/*
 * Tests the RTF writer and reader, first together and then apart. A note full of awkward
 * characters is written, read back and compared with the text of its rendered paragraphs. After
 * that the writer's control words are matched against expected numbers, the reader is fed
 * documents typed by hand, and unrtf gives a second opinion on the writer's output.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "halyard/tools/notes/note_format.h"
#include "testkit/required_check.h"
#include "testkit/run_command.h"
#include "testkit/temp_dir.h"

namespace halyard {
namespace {

const char* kNote =
    "# Boiler {service}\n\n"
    "Call *Zoë* at **9:30** about the C:\\boiler\\manual — ✓ done 🎉\n\n"
    "- filter\n- pressure\n\n"
    "1. bleed\n2. refill\n\n"
    "> keep the receipt\n\n"
    "```\nlog\ttab\n```\n\n"
    "---\n\n"
    "see [the \"guide\"](https://example.com/a?b=\"c\")\n";

std::string renderedText(std::string_view markdown) {
  std::string all;
  for (const auto& p : NoteFormat::render(markdown)) all += p.text();
  return all;
}

TEST(RtfTest, WrittenThenReadBackGivesTheNotesText) {
  std::string rtf = NoteFormat::rtfData(kNote);
  // Searching backwards from position 0 can match only at the start, so this is a starts-with
  // check.
  ASSERT_EQ(rtf.rfind("{\\rtf1", 0), 0u);
  for (char c : rtf) ASSERT_LT(static_cast<unsigned char>(c), 0x80) << "RTF must be 7-bit";
  auto plain = NoteFormat::plainText(rtf);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, renderedText(kNote));
  EXPECT_NE(plain->find("•\tfilter\n"), std::string::npos);
  EXPECT_NE(plain->find("2.\trefill\n"), std::string::npos);
}

TEST(RtfTest, WriterCarriesStylesAsControlWords) {
  std::string rtf = NoteFormat::rtfData("# Big\n\n- item\n\n~~x~~ [y](https://e.x/)\n");
  // RTF counts fonts in half points and distances in twentieths of a point. 22 points give fs44,
  // the hanging indent (18 - 34) × 20 gives fi-320, 34 × 20 gives li680, the heading's 10 and 4
  // give sb200 and sa80, and line height 1.1 × 240 gives sl264.
  const char* expected[] = {"\\fs44\\b ", "\\fi-320\\li680\\tx680", "\\sb200\\sa80", "\\sl264\\slmult1",
                            "\\strike ", "HYPERLINK \"https://e.x/\"", "\\fldrslt{"};
  for (const char* piece : expected) EXPECT_NE(rtf.find(piece), std::string::npos) << piece;
}

TEST(RtfTest, ReaderHandlesHandWrittenDocuments) {
  const struct {
    const char* rtf;
    const char* text;
  } cases[] = {
      {"{\\rtf1\\ansi{\\fonttbl{\\f0 Times;}}{\\colortbl;\\red0\\green0\\blue0;}caf\\'e9\\par}", "café\n"},
      {"{\\rtf1{\\*\\generator Writer;}{\\info{\\title Secret}}\\uc0\\u8226\\tab one\\par}", "•\tone\n"},
      {"{\\rtf1\\uc1 \\u-10179?\\u-8694?ok\\par}", "\U0001F60Aok\n"},
      {"{\\rtf1 a{\\*\\shppict{\\pict abc}}b{\\stylesheet{x}}c\\line d\\~e\\par}", "abc\nd\u00A0e\n"},
      {"{\\rtf1 {\\field{\\*\\fldinst HYPERLINK \"x\"}{\\fldrslt link}}\\par}", "link\n"},
      {"{\\rtf1 \\{braces\\} and \\\\ \\'93q\\'94\\par}", "{braces} and \\ \u201Cq\u201D\n"},
      {"{\\rtf1 {\\uc2 \\u233 XYz}\\u233 ?w}", "ézéw"},
  };
  for (const auto& c : cases) {
    auto plain = NoteFormat::plainText(c.rtf);
    ASSERT_TRUE(plain) << c.rtf;
    EXPECT_EQ(*plain, c.text) << c.rtf;
  }
  // Input that is not RTF gives no value at all, which callers can tell apart from an empty
  // document.
  EXPECT_FALSE(NoteFormat::plainText("# not rtf"));
  EXPECT_FALSE(NoteFormat::plainText(""));
}

// Another reader sees the same words: unrtf, when the machine has it.
TEST(RtfTest, UnrtfReadsTheSameText) {
  if (std::system("command -v unrtf >/dev/null 2>&1") != 0) TESTKIT_SKIP_OR_FAIL("unrtf is not installed (./x setup installs it)");
  testkit::TempDir dir;
  auto file = dir.write("note.rtf", NoteFormat::rtfData("# Title\n\n- milk\n- Zoë's eggs\n\nplain *words*\n"));
  auto result = testkit::run_command("unrtf --text '" + file.string() + "' 2>/dev/null");
  ASSERT_EQ(result.status, 0);
  // The pieces are pure ASCII, with "s eggs" in place of the whole name, so the result does not
  // hang on how unrtf prints ë.
  for (const char* piece : {"Title", "milk", "s eggs", "plain words"}) {
    EXPECT_NE(result.out.find(piece), std::string::npos) << piece << "\n" << result.out;
  }
}

}  // namespace
}  // namespace halyard
