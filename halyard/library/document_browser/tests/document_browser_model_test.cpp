/*
 * Drives the model over a temporary home with real files, a fake document service and a recording
 * desktop. Worker tasks wait until a test runs them, and their results land only when the main
 * executor is run, so tests can choose the order in which listings and marks arrive. A test writes
 * the config before it opens the root, and calls settle() where the order does not matter.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "browser_fixture.h"
#include "testkit/fake_mcp_server.h"

namespace halyard {
namespace {

namespace fs = std::filesystem;
using Entry = DocumentBrowserModel::Entry;
using Strings = std::vector<std::string>;

// Builds one line in the form parseDocumentList reads. The type, the count and the date are fixed,
// as these tests look only at path and kind.
std::string row(int number, const std::string& path, const std::string& kind = "report") {
  return "- [doc " + std::to_string(number) + "] " + path + " [pdf] (" + kind +
         ") — 3 chunks, modified 2025-02-01 10:00";
}

class DocumentBrowserModelTest : public BrowserFixture {
 protected:
  void SetUp() override {
    mcp_.addTool({"list_documents", "lists"}, [this](const nlohmann::json& arguments) {
      // Keeps the arguments of each call for checking. rows_ is read when the call comes and is
      // sent back whole, whatever filter was asked for, so the model has to do its own sifting.
      asked_.push_back(arguments);
      return testkit::FakeMcpServer::ToolReply{rows_, false, std::nullopt, std::nullopt};
    });
  }
  // The token has to equal the one mcp_ was made with; another test passes a wrong one on purpose.
  void useQuarry() { writeConfig("~/Documents", AppConfig::Service{mcp_.url(), "t0ken"}); }

  testkit::FakeMcpServer mcp_{"t0ken"};
  std::string rows_;
  std::vector<nlohmann::json> asked_;
};

TEST_F(DocumentBrowserModelTest, FoldersFirstThenNamesInTheFileManagersOrderWithoutHiddenItems) {
  for (const char* name : {"b", "A10.pdf", "a2.pdf", ".hidden", "z/inner.txt", ".cache/x"})
    home_.write(std::string("Documents/") + name, "x");
  // Replaces the one-byte content with five bytes, which the size check below relies on.
  home_.write("Documents/a2.pdf", "12345");
  const auto listing = DocumentBrowserModel::listFolder(docs(), docs());
  ASSERT_TRUE(listing.ok()) << listing.error();
  Strings names;
  for (const Entry& e : listing.value()) names.push_back(e.name);
  // "z" leads as the only visible folder, 2 comes before 10 despite the capital A, and the two dot
  // names are absent.
  EXPECT_EQ(names, (Strings{"z", "a2.pdf", "A10.pdf", "b"}));
  const Entry& folder = listing.value()[0];
  EXPECT_TRUE(folder.isFolder);
  EXPECT_EQ(folder.size, std::nullopt);
  EXPECT_EQ(folder.sizeSortKey(), -1);
  EXPECT_EQ(listing.value()[1].size, 5);
  EXPECT_EQ(listing.value()[1].relPath, "a2.pdf");
  EXPECT_TRUE(listing.value()[1].modified.has_value());

  const auto inner = DocumentBrowserModel::listFolder(docs() / "z", docs());
  ASSERT_TRUE(inner.ok());
  // The path counts from the root, not from the folder that was listed.
  EXPECT_EQ(inner.value().at(0).relPath, "z/inner.txt");
}

TEST_F(DocumentBrowserModelTest, AFolderThatCannotBeReadGivesItsMessage) {
  const auto listing = DocumentBrowserModel::listFolder(docs() / "Gone", docs());
  ASSERT_FALSE(listing.ok());
  EXPECT_EQ(listing.error(), "Can't read Gone — is it downloaded?");

  writeConfig("~/Documents");
  home_.write("Documents/keep.txt", "x");
  makeModel();
  // Shows the root with a file in it first, so that the empty entries below prove they were
  // cleared.
  model_->openRoot();
  settle();
  model_->open(docs() / "Gone");
  settle();
  EXPECT_EQ(model_->error(), "Can't read Gone — is it downloaded?");
  EXPECT_TRUE(model_->entries().empty());
  EXPECT_FALSE(model_->isLoading());
  EXPECT_EQ(model_->current(), docs() / "Gone");  // so that refresh tries it again
}

TEST_F(DocumentBrowserModelTest, NoRootUntilConfigNamesOneThenTheRootOpens) {
  home_.write("Documents/notes.md", "x");
  // Covers a config without a root and one with an empty root, which must behave alike.
  for (const auto& root : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    writeConfig(root);
    makeModel();
    model_->openRoot();
    settle();
    EXPECT_EQ(model_->error(), std::string(DocumentBrowserModel::kNoRoot));
    EXPECT_TRUE(model_->entries().empty());
    EXPECT_EQ(model_->current(), std::nullopt);
    model_->open(docs());  // no root: nothing happens
    // Still 0, so open() returned before it started a generation.
    EXPECT_EQ(model_->generation(), 0);
  }

  writeConfig("~/Documents");
  // The same model succeeds now, since the config is read again at each attempt.
  model_->openRoot();
  EXPECT_TRUE(model_->isLoading());
  settle();
  EXPECT_EQ(model_->error(), std::nullopt);
  EXPECT_EQ(model_->root(), docs());
  EXPECT_EQ(names(), Strings{"notes.md"});

  // A folder is shown: openRoot changes nothing.
  const int64_t generation = model_->generation();
  model_->openRoot();
  // An unchanged generation shows that no new listing was started.
  EXPECT_EQ(model_->generation(), generation);
}

TEST_F(DocumentBrowserModelTest, OnlyTheNewestOpenAppliesWhicheverListingFinishesFirst) {
  home_.write("Documents/A/one.pdf", "x");
  home_.write("Documents/B/two.pdf", "x");
  home_.write("Documents/B/three.pdf", "x");
  rows_ = row(1, "A/one.pdf") + "\n" + row(2, "B/two.pdf") + "\n";
  std::vector<fs::path> listed;
  // Wraps the real lister to count its calls. The tasks run on the test's own thread, so the
  // vector needs no lock.
  lister_ = [&](const fs::path& folder, const fs::path& root) {
    listed.push_back(folder);
    return DocumentBrowserModel::listFolder(folder, root);
  };
  useQuarry();
  makeModel();
  model_->openRoot();
  settle();

  model_->open(docs() / "A");
  model_->open(docs() / "B");
  EXPECT_TRUE(model_->isLoading());
  // Opening B does not take A's listing out of the queue; it only makes its result outdated.
  ASSERT_EQ(workers_.tasks.size(), 2u);
  // After this A's listing is at 0, and B's request for marks queues behind it once B's listing is
  // applied.
  workers_.runAt(1);  // B's listing first
  main_.runPending();
  EXPECT_EQ(names(), (Strings{"three.pdf", "two.pdf"}));
  EXPECT_FALSE(model_->isLoading());
  workers_.runAt(0);  // then A's, late: dropped
  settle();
  EXPECT_EQ(names(), (Strings{"three.pdf", "two.pdf"}));
  // "three.pdf" has no row, and the row for "A/one.pdf" lies outside B.
  EXPECT_EQ(marked(), Strings{"two.pdf"});
  EXPECT_EQ(model_->current(), docs() / "B");
  // The root, A and B: the dropped listing did run, only its result was ignored.
  EXPECT_EQ(listed.size(), 3u);

  // The other way round: the older listing lands first and is dropped; the previous entries
  // stay visible while the newer one runs.
  model_->open(docs() / "A");
  model_->open(docs() / "B");
  // The tasks are in the order of the open() calls, so 0 is A's listing this time.
  workers_.runAt(0);
  main_.runPending();
  // A's dropped result must not end the loading state that belongs to B.
  EXPECT_TRUE(model_->isLoading());
  EXPECT_EQ(names(), (Strings{"three.pdf", "two.pdf"}));
  settle();
  EXPECT_EQ(names(), (Strings{"three.pdf", "two.pdf"}));
}

TEST_F(DocumentBrowserModelTest, MarksOfAnOlderGenerationAreDropped) {
  home_.write("Documents/A/one.pdf", "x");
  rows_ = row(1, "A/one.pdf");
  useQuarry();
  makeModel();
  model_->openRoot();
  settle();
  model_->open(docs() / "A");
  // Runs the listing of A alone, so the request for marks that follows it stays queued.
  workers_.runAt(0);
  main_.runPending();  // listing applied, marks asked for
  ASSERT_EQ(workers_.tasks.size(), 1u);
  // The root was generation 1 and A was 2, so this makes 3. The queue now holds the marks of 2 and
  // then the listing of 3.
  model_->refresh();  // a new generation before the marks land
  workers_.runAt(0);  // the old marks
  main_.runPending();
  // The old marks name the right file, yet they are dropped for their generation alone.
  EXPECT_TRUE(marked().empty());
  settle();
  EXPECT_EQ(marked(), Strings{"one.pdf"});
}

TEST_F(DocumentBrowserModelTest, MarksForTheRootAndForASubfolder) {
  home_.write("Documents/notes.md", "x");
  home_.write("Documents/Taxes/2024.pdf", "x");
  home_.write("Documents/Taxes/2023.pdf", "x");
  rows_ = row(1, "notes.md", "meeting_notes") + "\n" + row(2, "Taxes/2024.pdf", "tax_return") + "\n" +
          row(3, "Old/Taxes/2023.pdf") + "\n";
  useQuarry();
  makeModel();
  model_->openRoot();
  settle();
  EXPECT_EQ(marked(), Strings{"notes.md"});
  ASSERT_EQ(asked_.size(), 1u);
  // The root is asked for without a filter.
  EXPECT_EQ(asked_[0], (nlohmann::json{{"limit", 200}}));
  // The folder "Taxes" comes first, so the file is at 1.
  EXPECT_EQ(model_->entries().at(1).libraryLabel(), "meeting notes");

  model_->open(docs() / "Taxes");
  settle();
  EXPECT_EQ(marked(), Strings{"2024.pdf"});
  ASSERT_EQ(asked_.size(), 2u);
  EXPECT_EQ(asked_[1], (nlohmann::json{{"filter", "Taxes/"}, {"limit", 200}}));
  // "2023.pdf" sorts ahead at 0 and stays unmarked.
  EXPECT_EQ(model_->entries().at(1).indexed->kind, "tax_return");
}

TEST_F(DocumentBrowserModelTest, NoMarksWithoutAnAnswer) {
  home_.write("Documents/notes.md", "x");
  // A refused call, then no quarry configured at all: entries stay unmarked, no message.
  writeConfig("~/Documents", AppConfig::Service{mcp_.url(), "wrong"});
  makeModel();
  model_->openRoot();
  settle();
  EXPECT_EQ(names(), Strings{"notes.md"});
  EXPECT_TRUE(marked().empty());
  // The listing worked, so a refused request for marks leaves no error behind.
  EXPECT_EQ(model_->error(), std::nullopt);
  writeConfig("~/Documents", AppConfig::Service{"not a url", std::nullopt});
  // No new model is needed, because the config is loaded afresh for each request for marks.
  model_->refresh();
  settle();
  EXPECT_TRUE(marked().empty());
}

TEST_F(DocumentBrowserModelTest, IndexedRowsMatchOnlyFilesDirectlyInTheFolder) {
  std::vector<IndexStatus::Item> rows;
  for (const char* path :
       {"Taxes/2024.pdf", "Old/Taxes/2023.pdf", "Taxes/Sub/x.pdf", "Taxes/", "Taxes/2024.pdf"}) {
    IndexStatus::Item item;
    item.path = path;
    // Four rows are already in when the fifth is built, so only the repeated "Taxes/2024.pdf" gets
    // 9 and can be told from the first.
    item.chunks = rows.size() == 4 ? 9 : 1;
    rows.push_back(item);
  }
  const auto byName = DocumentBrowserModel::indexedByName(rows, "Taxes");
  ASSERT_EQ(byName.size(), 1u);
  EXPECT_EQ(byName.at("2024.pdf").chunks, 9);  // the later row wins
  // Each of these paths contains a slash, so none lies directly in the root.
  EXPECT_EQ(DocumentBrowserModel::indexedByName(rows, "").size(), 0u);
}

TEST_F(DocumentBrowserModelTest, LibraryLabels) {
  // The outer optional says whether the file is indexed at all, the inner one whether its row
  // names a kind. The last case is thus an indexed file without a kind, unlike the first.
  const std::pair<std::optional<std::optional<std::string>>, std::string> cases[] = {
      {std::nullopt, ""},
      {std::optional<std::string>{"tax_return"}, "tax return"},
      {std::optional<std::string>{""}, "indexed"},
      {std::optional<std::string>{std::nullopt}, "indexed"},
  };
  for (const auto& [kind, label] : cases) {
    Entry entry;
    if (kind) {
      entry.indexed = IndexStatus::Item{};
      entry.indexed->kind = *kind;
    }
    EXPECT_EQ(entry.libraryLabel(), label);
  }
}

TEST_F(DocumentBrowserModelTest, RelativePathsAndBreadcrumbs) {
  EXPECT_EQ(DocumentBrowserModel::relativePath(docs(), docs()), "");
  EXPECT_EQ(DocumentBrowserModel::relativePath(docs() / "A/B/", docs()), "A/B");
  // A path outside the root falls back to its last component.
  EXPECT_EQ(DocumentBrowserModel::relativePath("/elsewhere/file.pdf", docs()), "file.pdf");

  home_.write("Documents/A/B/c.txt", "x");
  writeConfig("~/Documents");
  makeModel();
  EXPECT_TRUE(model_->breadcrumbs().empty());
  model_->openRoot();
  settle();
  using Crumbs = std::vector<std::pair<std::string, fs::path>>;
  EXPECT_EQ(model_->breadcrumbs(), (Crumbs{{"Documents", docs()}}));
  model_->open(docs() / "A" / "B");
  // No settle() is needed: breadcrumbs follow current(), which open() sets before the listing
  // runs.
  EXPECT_EQ(model_->breadcrumbs(),
            (Crumbs{{"Documents", docs()}, {"A", docs() / "A"}, {"B", docs() / "A" / "B"}}));
}

TEST_F(DocumentBrowserModelTest, AskAboutPostsTheRequestForTheRelativePath) {
  std::vector<QVariantMap> posted;
  auto subscription = bus_.subscribe(std::string(notifications::startConversation),
                                     [&](const QVariantMap& info) { posted.push_back(info); });
  writeConfig("~/Documents");
  makeModel();
  Entry entry;
  // Only the relative path is filled in, as nothing else of the entry goes into the prompt.
  entry.relPath = "Taxes/2024.pdf";
  model_->askAbout(entry);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].keys(), QStringList{"prompt"});
  EXPECT_EQ(posted[0]["prompt"].toString().toStdString(),
            "Tell me about \"Taxes/2024.pdf\" — summarize what it is and the key details.");
}

TEST_F(DocumentBrowserModelTest, OpenAndRevealOnlyInsideTheRoot) {
  const fs::path inside = home_.write("Documents/Taxes/2024.pdf", "x");
  const fs::path outside = home_.write("secret/keys.txt", "x");
  fs::create_symlink(outside, docs() / "link.txt");
  writeConfig("~/Documents");
  makeModel();
  model_->openRoot();
  settle();

  // Sets just the two fields the guards look at, so an entry can claim any path.
  auto entryAt = [](fs::path url, bool folder = false) {
    Entry e;
    e.url = std::move(url);
    e.isFolder = folder;
    return e;
  };
  model_->openEntry(entryAt(inside));
  model_->revealEntry(entryAt(inside));
  model_->openEntry(entryAt(outside));                // a forged row naming a file outside
  model_->revealEntry(entryAt(docs() / "link.txt"));  // a link leading outside
  model_->openEntry(entryAt(docs() / ".." / "secret/keys.txt"));
  model_->revealEntry(entryAt(home_.path() / "secret", true));  // a folder outside
  model_->revealEntry(entryAt(docs() / "Taxes", true));
  model_->copyPath(entryAt(outside));
  // The desktop is handed resolved paths, and the temporary home may itself lie behind a link, so
  // the expected path is resolved too.
  const fs::path resolved = fs::canonical(inside);
  // Eight actions leave four calls: the four that lead outside the root never reach the desktop.
  // Copying is not held to the root, as it only puts text on the clipboard, and it keeps the path
  // unresolved.
  EXPECT_EQ(desktop_.calls,
            (Strings{"open " + resolved.string(), "reveal " + resolved.string(),
                     "reveal " + fs::canonical(docs() / "Taxes").string(), "copy " + outside.string()}));

  model_->openEntry(entryAt(docs() / "Taxes", true));
  EXPECT_EQ(model_->current(), docs() / "Taxes");
  model_->openEntry(entryAt(home_.path() / "secret", true));
  // The folder outside is refused before open(), so the one shown before stays.
  EXPECT_EQ(model_->current(), docs() / "Taxes");
}

}  // namespace
}  // namespace halyard
