/*
 * Checks the re-indexing of a single named file through reindex_path, on real directories and
 * partly together with whole scan passes. The tests follow a file from its first indexing to its
 * removal, keep odd names apart, go through the reasons for a refusal and race the reader against
 * a file that keeps turning into a link. The fixture has a second directory outside the source
 * root; nothing from it may reach the index.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "quarry/ingest/ingest.h"
#include "quarry/scan/scan.h"
#include "testkit/temp_dir.h"

namespace quarry {
namespace {

namespace fs = std::filesystem;

struct Fixture {
  testkit::TempDir dir;
  testkit::TempDir outside;
  Config config;
  IndexDb db;

  Fixture() : db(std::move(*IndexDb::open(dir / "data" / "index.sqlite"))) {
    config.source.root = (dir / "root").string();
    config.source.exclude_globs = {"Private/**", "*.tmp.md"};
    config.source.max_file_mb = 1;
    config.index.database_path = (dir / "data" / "index.sqlite").string();
    config.embeddings.provider = "debug-hash";
    fs::create_directories(dir / "root");
  }
};

TEST(ReindexTest, IndexesOneFileAndReportsIt) {
  Fixture f;
  // The extension is recognised in capitals too, and the path is stored as written.
  f.dir.write("root/Notes/TODO.TXT", "buy milk");
  auto line = reindex_path(f.db, f.config, "Notes/TODO.TXT");
  ASSERT_TRUE(line.ok()) << line.error().display();
  EXPECT_EQ(*line, "Notes/TODO.TXT: status indexed, 1 chunk(s) embedded");
  EXPECT_EQ(f.db.file_states()->at("Notes/TODO.TXT").status, "indexed");

  fs::remove(f.dir / "root/Notes/TODO.TXT");
  // The first call after the deletion drops the row and its embeddings. The next one finds the
  // file neither on disk nor in the index, and only that is an error.
  EXPECT_EQ(*reindex_path(f.db, f.config, "Notes/TODO.TXT"),
            "Notes/TODO.TXT no longer exists on disk; removed from the index");
  EXPECT_EQ(*f.db.count("embeddings"), 0u);
  auto neither = reindex_path(f.db, f.config, "Notes/TODO.TXT");
  ASSERT_FALSE(neither.ok());
  EXPECT_EQ(neither.error().display(), "Notes/TODO.TXT does not exist on disk or in the index");
}

// Names whose bytes are not UTF-8 are kept as they are: two such files are two documents, each
// found again by its own name, and re-indexing one keeps it.
TEST(ReindexTest, NamesThatAreNotUtf8AreDistinctAndFoundAgain) {
  Fixture f;
  // The bytes FF and FE never occur in UTF-8. If a substitute character took their place, both
  // names would become one and the second file would overwrite the first.
  f.dir.write("root/col-\xFF.txt", "first colour");
  f.dir.write("root/col-\xFE.txt", "second colour");
  const auto scanned = scan_tree(f.dir / "root", f.config);
  ASSERT_TRUE(scanned.ok());
  const auto report = ingest::ingest(f.db, f.config, scan::plan(*scanned, *f.db.file_states()), 1,
                                     std::nullopt, default_tool_loaders());
  EXPECT_EQ(report.indexed, 2u);
  const auto states = *f.db.file_states();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_TRUE(states.contains("col-\xFF.txt"));
  EXPECT_TRUE(states.contains("col-\xFE.txt"));
  EXPECT_EQ(f.db.search("second", 5)->size(), 1u);
  auto line = reindex_path(f.db, f.config, "col-\xFF.txt");
  ASSERT_TRUE(line.ok()) << line.error().display();
  // The reply spells the byte out as a readable escape, while the key in the index keeps the raw
  // byte.
  EXPECT_TRUE(line->starts_with("col-\\xFF.txt: status indexed, ")) << *line;
  EXPECT_EQ(f.db.file_states()->size(), 2u);
}

TEST(ReindexTest, RefusesWhatTheScanWouldNotIndexWithoutReadingIt) {
  Fixture f;
  // No extension, so the expected message ends right after the dot.
  f.dir.write("root/README", "x");
  f.dir.write("root/.secret.md", "x");
  f.dir.write("root/.hidden/a.md", "x");
  f.dir.write("root/Private/diary.md", "x");
  f.dir.write("root/draft.tmp.md", "x");
  f.dir.write("root/folder.md/inner.txt", "x");
  // One byte over 1 MiB (1048576), the smallest size that is refused. The message rounds down, so
  // it reads 1 MB against a limit of 1.
  fs::resize_file(f.dir.write("root/big.txt", ""), 1'048'577);
  // The target is an ordinary text file of an accepted kind, so only the link itself can be the
  // reason for the refusal.
  fs::create_symlink(f.outside.write("passwords.txt", "secret"), f.dir / "root/link.txt");
  fs::create_directory_symlink(f.outside.path(), f.dir / "root/linked");
  f.outside.write("escape.md", "x");
  struct Case {
    const char* rel;
    const char* error;
  };
  const Case cases[] = {
      {"README", "unrecognized file type ."},
      {".secret.md", ".secret.md is hidden; names beginning with \".\" are never indexed"},
      {".hidden/a.md", ".hidden/a.md is hidden; names beginning with \".\" are never indexed"},
      {"Private/diary.md", "Private/diary.md lies in an excluded folder (source.exclude_globs)"},
      {"draft.tmp.md", "draft.tmp.md is excluded by source.exclude_globs"},
      {"folder.md", "folder.md is not a regular file"},
      {"big.txt", "big.txt is 1 MB, over source.max_file_mb (1)"},
      {"link.txt", "link.txt is or lies behind a symbolic link; links are never followed"},
      {"linked/passwords.txt",
       "linked/passwords.txt is or lies behind a symbolic link; links are never followed"},
      {"../escape.md", "../escape.md leaves the source root; only files below it can be indexed"},
      {"/etc/passwd", "/etc/passwd is not a path below the source root"},
  };
  for (const auto& c : cases) {
    auto result = reindex_path(f.db, f.config, c.rel);
    ASSERT_FALSE(result.ok()) << c.rel;
    EXPECT_EQ(result.error().display(), c.error);
  }
  // None of the refusals may leave a row behind, not even one with an error status.
  EXPECT_TRUE(f.db.file_states()->empty());
}

// The file is swapped for a link to a file outside the root, and back, as fast as possible
// while it is re-indexed and scanned over and over: what is read is never the outside file.
TEST(ReindexTest, AFileSwappedForALinkNeverBringsInTheLinksTarget) {
  Fixture f;
  const fs::path secret = f.outside.write("secret.md", "outsidesecret");
  const fs::path file = f.dir / "root/note.md";
  // Matches the *.tmp.md exclusion, so a scan never takes up the staging file itself.
  const fs::path staged = f.dir / "root/staged.tmp.md";
  f.dir.write("root/note.md", "inside words");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (int i = 0; !stop.load(); ++i) {
      std::error_code ec;
      fs::remove(staged, ec);
      // Even rounds stage the link, odd rounds a plain file. The rename then replaces the note in
      // one step, so a reader meets one or the other. Errors go into ec and are ignored; the next
      // round simply tries again.
      if (i % 2 == 0) fs::create_symlink(secret, staged, ec);
      else std::ofstream(staged) << "inside words";
      fs::rename(staged, file, ec);
    }
  });
  for (int i = 0; i < 300; ++i) {
    (void)reindex_path(f.db, f.config, "note.md");
    // Every tenth round, 30 times in all, a whole scan and pass runs as well, so both ways of
    // reading a file are tried.
    if (i % 10 == 0) {
      auto files = scan_tree(f.dir / "root", f.config);
      if (files.ok()) ingest::ingest(f.db, f.config, scan::plan(std::move(*files), *f.db.file_states()), 1, std::nullopt);
    }
  }
  // Set before the join, or the thread would never end. Both come before the searches, so the
  // checks run on an index at rest.
  stop = true;
  swapper.join();
  EXPECT_TRUE(f.db.search("outsidesecret", 10)->empty());
  // Only that the search works is checked: the last round may have met the link, so the inside
  // text need not be there.
  EXPECT_EQ(f.db.search("inside", 10).ok(), true);
}

}  // namespace
}  // namespace quarry
