#include <gtest/gtest.h>

#include "halyard/chat/presentation/citation_lines.h"
#include "testkit/temp_dir.h"

namespace halyard {
namespace {

using Kind = CitationLine::Kind;

TEST(CitationLines, FirstRuleThatAppliesWins) {
  testkit::TempDir dir;
  const auto root = dir.path() / "root";
  const auto inside = dir.write("root/notes/a.pdf", "pdf");
  const auto outside = dir.write("elsewhere/b.pdf", "pdf");
  std::filesystem::create_symlink(outside, root / "link.pdf");

  struct Case {
    const char* name;
    Citation citation;
    bool decodes;
    Kind kind;
    const char* symbol;
    bool thumbnail;
  };
  const std::string jpeg = "jpeg bytes";
  const std::vector<Case> cases{
      {"web page", {"Page", "https://example.org/a?b=1", {}, {}, {}}, false, Kind::web, "globe", false},
      {"web page with a thumbnail still opens the page", {"Page", "http://example.org", {}, {}, jpeg}, true, Kind::web,
       "globe", true},
      {"http prefix that does not parse", {"Bad", "http://", {}, {}, {}}, false, Kind::plain, "text.bubble", false},
      {"local file inside the root", {"a.pdf", "notes/a.pdf", inside.string(), {}, {}}, false, Kind::localFile,
       "doc.text", false},
      {"local file as a file URL", {"a.pdf", "notes/a.pdf", "file://" + inside.string(), {}, {}}, false,
       Kind::localFile, "doc.text", false},
      {"deleted file", {"gone.pdf", "gone.pdf", (root / "gone.pdf").string(), {}, {}}, false, Kind::plain,
       "text.bubble", false},
      {"file outside the root", {"b.pdf", "b.pdf", outside.string(), {}, {}}, false, Kind::plain, "text.bubble", false},
      {"link leading outside the root", {"l.pdf", "l.pdf", (root / "link.pdf").string(), {}, {}}, false, Kind::plain,
       "text.bubble", false},
      {"picture", {"IMG_1.jpg", "imessage-attachment:1", {}, {}, jpeg}, true, Kind::picture, "text.bubble", true},
      {"picture that does not decode", {"x.jpg", "imessage-attachment:2", {}, {}, jpeg}, false, Kind::picture,
       "text.bubble", false},
      {"missing file with a thumbnail", {"c.jpg", "c.jpg", (root / "c.jpg").string(), {}, jpeg}, true, Kind::picture,
       "text.bubble", true},
  };
  for (const Case& c : cases) {
    const CitationLine line = citationLine(c.citation, root, c.decodes);
    EXPECT_EQ(line.kind, c.kind) << c.name;
    EXPECT_EQ(line.symbol, c.symbol) << c.name;
    EXPECT_EQ(line.showsThumbnail, c.thumbnail) << c.name;
  }
}

TEST(CitationLines, TooltipsTargetsAndMenus) {
  testkit::TempDir dir;
  const auto file = dir.write("root/a.txt", "x");
  const auto web = citationLine({"Page", "https://example.org/x", {}, {}, {}}, dir.path() / "root", false);
  EXPECT_EQ(web.target, "https://example.org/x");
  EXPECT_EQ(web.tooltip, "https://example.org/x");
  EXPECT_EQ(web.menu, (std::vector<std::string_view>{"Open in Browser", "Copy Link"}));

  const auto local = citationLine({"a.txt", "a.txt", file.string(), {}, {}}, dir.path() / "root", false);
  EXPECT_EQ(local.target, std::filesystem::canonical(file).string());
  EXPECT_EQ(local.menu.size(), 3u);

  const auto picture = citationLine({"IMG.jpg", "imessage-attachment:1", {}, {}, "x"}, std::nullopt, true);
  EXPECT_EQ(picture.tooltip, "View IMG.jpg");
  EXPECT_TRUE(picture.menu.empty());

  // Without a document root no file is openable.
  EXPECT_EQ(citationLine({"a.txt", "a.txt", file.string(), {}, {}}, std::nullopt, false).kind, Kind::plain);
}

TEST(CitationLines, ARichTextNoteOffersItsMarkdownTwin) {
  testkit::TempDir dir;
  const auto root = dir.path() / "root";
  const auto note = dir.write("root/Bramble Notes/Boiler.rtf", "{\\rtf1 x}");
  const auto twin = dir.write("root/Bramble Notes/Boiler.md", "x\n");
  const auto alone = dir.write("root/Bramble Notes/Alone.rtf", "{\\rtf1 y}");

  const auto withTwin = citationLine({"Boiler", "Bramble Notes/Boiler.md", note.string(), {}, {}}, root, false);
  EXPECT_EQ(withTwin.kind, Kind::localFile);
  EXPECT_EQ(withTwin.markdownTwin, std::filesystem::canonical(twin).string());
  EXPECT_EQ(withTwin.menu, (std::vector<std::string_view>{"Open", "Open Markdown Copy", "Show in File Manager", "Copy Path"}));

  const auto without = citationLine({"Alone", "Bramble Notes/Alone.md", alone.string(), {}, {}}, root, false);
  EXPECT_TRUE(without.markdownTwin.empty());
  EXPECT_EQ(without.menu.size(), 3u);
}

}  // namespace
}  // namespace halyard
