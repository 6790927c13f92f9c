/*
 * Checks the citation, attachment and claim scanners on small hand-written inputs. The search hit
 * tests use real files in two temporary directories, one serving as the document root and one
 * outside it, because resolving links needs a file system; the others need only strings and
 * citations built by cite. Where whole lists are compared, the order of the results and the
 * dropping of repeats are fixed as well.
 */
#include <gtest/gtest.h>

#include "halyard/tools/citations/answer_sources.h"
#include "testkit/temp_dir.h"

namespace halyard {
namespace {

namespace fs = std::filesystem;

// The third field, fileURL, stays unset: the functions tested with these citations look only at
// name, path and detail.
Citation cite(std::string name, std::string path, std::optional<std::string> detail = std::nullopt) {
  return Citation{std::move(name), std::move(path), std::nullopt, std::move(detail), std::nullopt};
}

class SearchHitCitationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.write("Docs/plan.md", "tomatoes");
    // Shopping has a rich text file beside its .md and Orphan has none, so the tests see both a
    // substituted name and a hit's own.
    root_.write("Bramble Notes/Shopping.rtf", "{\\rtf1 x}");
    root_.write("Bramble Notes/Shopping.md", "eggs");
    root_.write("Bramble Notes/Orphan.md", "no rich text");
    outside_.write("secret.txt", "not yours");
    // The link lies inside the root but its target does not, which shows only once it is resolved.
    fs::create_symlink(outside_.path() / "secret.txt", root_.path() / "Docs/link.txt");
  }
  std::optional<fs::path> root() const { return root_.path(); }

  testkit::TempDir root_;
  testkit::TempDir outside_;
};

TEST_F(SearchHitCitationsTest, HitsBecomeOneCitationPerPathWithDetailAndFile) {
  const AgentFiles files(root());
  // "[chunk 9]" stands inside a line and starts no hit, the second Docs/plan.md is a repeat, and
  // the empty "()" must leave no detail.
  const std::string text =
      "2 result(s)\n\n[chunk 1 | doc 1] Docs/plan.md (note) p2-3\ntomatoes [chunk 9] nothing\n"
      "[chunk 2 | doc 1] Docs/plan.md\nmore\n[chunk 3 | doc 5] Docs/missing.md ()\n"
      "[chunk 4 | doc 6] Bramble Notes/Shopping.md\n[chunk 5 | doc 7] Bramble Notes/Orphan.md\n";
  const auto citations = searchHitCitations(text, files, root());
  ASSERT_EQ(citations.size(), 4u);
  // openable returns resolved paths, so the expected ones need a resolved root too, in case the
  // temporary directory is reached through a link.
  const fs::path canonicalRoot = fs::canonical(root_.path());
  EXPECT_EQ(citations[0], (Citation{"plan.md", "Docs/plan.md", (canonicalRoot / "Docs/plan.md").string(), "note · p2-3",
                                    std::nullopt}));
  EXPECT_EQ(citations[1], (Citation{"missing.md", "Docs/missing.md", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(citations[2], (Citation{"Shopping.rtf", "Bramble Notes/Shopping.md",
                                    (canonicalRoot / "Bramble Notes/Shopping.rtf").string(), std::nullopt, std::nullopt}));
  EXPECT_EQ(citations[3].name, "Orphan.md");
}

TEST_F(SearchHitCitationsTest, PathsThatLeaveTheRootCannotBeOpened) {
  const AgentFiles files(root());
  const std::string outsideFile = (outside_.path() / "secret.txt").string();
  // An absolute path, two that climb with "..", a link that leads out and a directory: each still
  // gives a citation, but none a fileURL.
  for (const std::string& path : {outsideFile, std::string("../") + outside_.path().filename().string() + "/secret.txt",
                                  std::string("Docs/../../etc/passwd"), std::string("Docs/link.txt"),
                                  std::string("Docs")}) {
    const auto citations = searchHitCitations("[chunk 1] " + path + " (text)", files, root());
    ASSERT_EQ(citations.size(), 1u) << path;
    EXPECT_EQ(citations[0].fileURL, std::nullopt) << path;
  }
  EXPECT_EQ(searchHitCitations("[chunk 1] Docs/plan.md", files, std::nullopt)[0].fileURL, std::nullopt);
}

TEST(MentionedCitationsTest, KeptByPathOrNameAndOrderedByFirstMention) {
  // "a copy" has the same path as a.txt, so only the first of the two is kept.
  const std::vector<Citation> citations{cite("a.txt", "x/a.txt"), cite("b.txt", "y/b.txt"), cite("c.txt", "z/c.pdf"),
                                        cite("a copy", "x/a.txt"), cite("unused.txt", "q/unused.txt")};
  const auto kept = mentionedCitations("See b.txt (b.txt) then a.txt; also z/c.pdf.", citations);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].path, "z/c.pdf");  // through its path only: before every named one
  EXPECT_EQ(kept[1].name, "b.txt");
  EXPECT_EQ(kept[2].name, "a.txt");
  EXPECT_TRUE(mentionedCitations("", citations).empty());
}

TEST(MentionedCitationsTest, WebResultsAreKeptByHostWithoutWww) {
  // The two "Opening hours" entries differ in path, and an answer with that name keeps both.
  const std::vector<Citation> web{cite("Opening hours", "https://www.Example.org/hours", "www.Example.org"),
                                  cite("Other", "https://other.net/x", "other.net"),
                                  cite("No host", "about:blank"), cite("Opening hours", "https://a.b/", "a.b")};
  const auto kept = mentionedWebCitations("According to EXAMPLE.org, it opens at nine.", web);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].path, "https://www.Example.org/hours");
  EXPECT_EQ(mentionedWebCitations("The Opening hours page", web).size(), 2u);
  EXPECT_TRUE(mentionedWebCitations("", web).empty());
}

TEST(ImageAttachmentNamesTest, PictureNamesOnceInOrder) {
  // menu.pdf has no picture extension, noext has no dot and the last tag is never closed;
  // IMG_1.HEIC is tagged twice but returned once.
  const std::vector<std::string> texts{
      "Anna: look [attachment IMG_1.HEIC: a dog on a beach] and [attachment menu.pdf]",
      "[attachment IMG_2.jpg][attachment IMG_1.HEIC] [attachment ] [attachment noext] [attachment b.png: x: y]",
      "[attachment broken.png"};
  EXPECT_EQ(imageAttachmentNames(texts), (std::vector<std::string>{"IMG_1.HEIC", "IMG_2.jpg", "b.png"}));
}

TEST(UnsavedClaimsTest, ClaimsInTheSameSentenceAsTheNameWithoutAWrite) {
  const std::vector<std::string> notes{"Shopping List", "Recipes", "Garden"};
  const std::vector<Citation> written{cite("Recipes.rtf", "Bramble Notes/Recipes.md")};
  struct Case {
    std::string answer;
    std::vector<std::string> expected;
  };
  // In the first case Recipes is claimed as well but was written; in the third the name and the
  // claim stand in different sentences.
  const std::vector<Case> cases{
      {"The shopping list has been saved. Recipes has been updated too!", {"Shopping List"}},
      {"I've added eggs to your Shopping List and Garden. Done.", {"Shopping List", "Garden"}},
      {"Your shopping list is below.\nI saved it.", {}},
      {"I added the recipe to Recipes.", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(unsavedClaims(c.answer, written, notes), c.expected) << c.answer;
  // Without candidates there is no name to look for, whatever the answer claims.
  EXPECT_TRUE(unsavedClaims("I saved Garden.", written, {}).empty());
}

}  // namespace
}  // namespace halyard
