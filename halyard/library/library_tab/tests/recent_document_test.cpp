/*
 * Runs RecentDocument against real files in a temporary directory and a desktop that only writes
 * down what it is told. Each test builds an item, with or without a full path, and compares the
 * row's answers and the recorded calls. An empty call list is therefore the proof that an open or
 * reveal was refused. Asking is checked through a real event bus instead.
 */
#include "halyard/library/library_tab/recent_document.h"

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"

namespace halyard {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Keeps the calls in order as "verb argument" strings, so one comparison checks which actions ran,
// on what, and in which sequence.
class Recorder final : public Desktop {
 public:
  void openFile(const fs::path& f, OpenFailed) override { calls.push_back("open " + f.string()); }
  void reveal(const fs::path& f) override { calls.push_back("reveal " + f.string()); }
  void copyText(const std::string& t) override { calls.push_back("copy " + t); }
  Strings calls;
};

IndexStatus::Item item(std::string path, std::optional<std::string> fileURL) {
  IndexStatus::Item i;
  i.path = std::move(path);
  // Reads i.path, not the parameter, whose text has just been moved away.
  i.name = fs::path(i.path).filename().string();
  i.fileURL = std::move(fileURL);
  i.modified = std::chrono::system_clock::from_time_t(1'700'000'000);
  return i;
}

Strings enabledTitles(const std::vector<MenuItem>& items) {
  Strings out;
  for (const auto& i : items)
    if (i.enabled && !i.title.empty()) out.push_back(i.title);
  return out;
}

class RecentDocumentTest : public ::testing::Test {
 protected:
  // A subfolder of the temporary directory, which leaves room for files that exist but lie outside
  // the root.
  fs::path root() const { return dir_.path() / "Documents"; }
  testkit::TempDir dir_;
  Recorder desktop_;
  EventBus bus_;
};

TEST_F(RecentDocumentTest, AnItemWithoutAFileCanOnlyBeAskedAboutAndCopied) {
  const RecentDocument missing(item("Reports/budget.xlsx", std::nullopt));
  // Has a full path but no file behind it, unlike the row above, which has no path at all; both
  // must look missing.
  const RecentDocument deleted(item("Reports/old.xlsx", (root() / "Reports/old.xlsx").string()));
  for (const RecentDocument* row : {&missing, &deleted}) {
    EXPECT_FALSE(row->isPresent());
    EXPECT_EQ(row->symbol(), "doc.text.fill");
    EXPECT_EQ(row->tooltip(), "File not found at " + row->item().path);
    EXPECT_EQ(enabledTitles(row->contextItems()), (Strings{"Ask About This", "Copy Path"}));
    row->open(desktop_, root());
    row->reveal(desktop_, root());
    row->copyPath(desktop_);
  }
  EXPECT_EQ(missing.hoverEntry(), std::nullopt);
  // Open and reveal left no trace. Copying still works for both: the listed path where there is no
  // full one, else the full path, even though its file is gone.
  EXPECT_EQ(desktop_.calls,
            (Strings{"copy Reports/budget.xlsx", "copy " + (root() / "Reports/old.xlsx").string()}));
}

TEST_F(RecentDocumentTest, APresentFileOpensRevealsAndShowsItsOwnFacts) {
  const fs::path file = dir_.write("Documents/Reports/budget.xlsx", "12345");
  const RecentDocument row(item("Reports/budget.xlsx", file.string()));
  EXPECT_TRUE(row.isPresent());
  EXPECT_EQ(row.symbol(), "doc.text");
  EXPECT_EQ(row.tooltip(), file.string());
  EXPECT_EQ(enabledTitles(row.contextItems()),
            (Strings{"Ask About This", "Open", "Show in File Manager", "Copy Path"}));
  row.perform(EntryAction::open, desktop_, bus_, root());
  row.perform(EntryAction::reveal, desktop_, bus_, root());
  // The desktop receives the resolved path, which can differ from the written one when the
  // temporary directory is reached through a symbolic link.
  const std::string resolved = fs::canonical(file).string();
  EXPECT_EQ(desktop_.calls, (Strings{"open " + resolved, "reveal " + resolved}));

  const auto entry = row.hoverEntry();
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->size, 5);
  // The item carries a fixed date of 1'700'000'000 s, while the file was written during this test.
  EXPECT_NE(entry->modified, row.item().modified);  // the file's own date
  EXPECT_EQ(entry->relPath, "Reports/budget.xlsx");
  EXPECT_EQ(entry->indexed, row.item());
  EXPECT_FALSE(entry->isFolder);
}

TEST_F(RecentDocumentTest, AListedPathOutsideTheRootIsShownButNeverOpened) {
  const fs::path outside = dir_.write("private/ssh-key", "secret");
  // Makes the root folder exist, so the refusal below can't come from a missing root.
  dir_.write("Documents/keep.txt", "x");
  const RecentDocument row(item("../private/ssh-key", outside.string()));
  EXPECT_TRUE(row.isPresent());
  row.open(desktop_, root());
  row.reveal(desktop_, root());
  // Without a root nothing is opened either, though the file exists.
  row.open(desktop_, std::nullopt);
  EXPECT_TRUE(desktop_.calls.empty());
}

TEST_F(RecentDocumentTest, AskAboutPostsThePromptForTheListedPath) {
  std::vector<QString> prompts;
  auto subscription =
      bus_.subscribe(std::string(notifications::startConversation),
                     [&](const QVariantMap& info) { prompts.push_back(info["prompt"].toString()); });
  // Asking needs just the listed path, so an item without a file will do. The prompt must have
  // arrived by the time perform returns, as it is checked straight away.
  RecentDocument(item("Reports/2024/budget.xlsx", std::nullopt))
      .perform(EntryAction::askAbout, desktop_, bus_, root());
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].toStdString(),
            "Tell me about \"Reports/2024/budget.xlsx\" — summarize what it is and the key details.");
}

TEST_F(RecentDocumentTest, AnUnreadableFileKeepsTheListedDate) {
  // The folder is never created, so both the size and the date query fail, yet the full path still
  // earns the row an entry.
  const RecentDocument row(item("Gone/x.pdf", (root() / "Gone/x.pdf").string()));
  const auto entry = row.hoverEntry();
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->size, std::nullopt);
  EXPECT_EQ(entry->modified, row.item().modified);
}

}  // namespace
}  // namespace halyard
