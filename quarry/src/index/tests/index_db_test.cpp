/*
 * Checks the life of the index file itself: its permissions, schema version and read-only opening,
 * and how indexing, failing and removing a file change the stored rows. Most tests act through the
 * fixture's handle and verify through a second raw SQLite connection, so they see what was
 * committed to disk rather than what the handle reports. The read-only test builds its own index
 * and runs its checks through as_reader, because root would bypass the file modes it depends on.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "fixture.h"

namespace quarry::testing {
namespace {

mode_t mode_of(const std::filesystem::path& p) {
  // The mask keeps the nine permission bits and drops the file type, so results compare directly
  // with values such as 0600.
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

using IndexDbTest = IndexFixture;

// Runs `check` as a user that may not write the test's files: as root, permissions do not
// stop writes, so the check runs in a child process of the unprivileged user "nobody".
// Returns what the check returned (0 for success).
int as_reader(const std::function<int()>& check) {
  // An ordinary user is already bound by the file modes, so no child process is needed.
  if (::geteuid() != 0) return check();
  const pid_t child = ::fork();
  if (child == 0) {
    // The group must change first, because after setuid the process no longer has the right to
    // change it. Exit code 100 reports that the switch failed. Leaving through _exit skips
    // destructors and exit handlers, so the child does not delete the temp folder the parent is
    // still using.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    ::_exit(check());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // An exit status carries eight bits, so checks should return small codes other than 100 and 101.
  // The latter means that the child ended without a normal exit, for example by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

TEST(IndexReadOnlyTest, AnIndexInAReadOnlyFolderIsSearchedAndRefusesWritesNamingTheFile) {
  testkit::TempDir dir;
  const auto folder = dir / "idx";
  const auto path = folder / "index.sqlite";
  {
    // This handle lives in its own block so that it is closed before the modes are tightened.
    auto db = IndexDb::open(path);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->upsert_indexed_file("a.txt", "text", 1, 1, "sha", std::nullopt, std::nullopt,
                                        pieces({"the garden plan"}), 1)
                    .ok());
  }
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(folder.c_str(), 0555);
  ::chmod(path.c_str(), 0444);
  // The check reports by return code because a failed expectation inside a forked child would not
  // reach the parent's test result; each number identifies the step that failed. The temp folder
  // was opened to 0755 so that the other user can reach the index at all.
  const int outcome = as_reader([&] {
    auto writer = IndexDb::open(path);
    if (writer.ok() || writer.error().message().find(path.string()) == std::string::npos) return 1;
    auto reader = IndexDb::open_read_only(path);
    if (!reader.ok()) return 2;
    if (!reader->read_only()) return 3;
    auto hits = reader->search("garden", 10);
    if (!hits.ok() || hits->size() != 1) return 4;
    if (reader->upsert_unextracted_file("b.txt", "text", 1, 1, FileStatus::Error, std::nullopt).ok()) return 5;
    return 0;
  });
  ::chmod(folder.c_str(), 0755);
  // The folder has its write permission back by now, whatever the outcome, since an ordinary user
  // cannot delete entries from a folder without it.
  EXPECT_EQ(outcome, 0);
  // A missing file is not created by a read-only open, and the failure names it.
  auto missing = IndexDb::open_read_only(dir / "none" / "index.sqlite");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find((dir / "none" / "index.sqlite").string()), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "none"));
}

TEST_F(IndexDbTest, CreatesOwnerOnlyFolderAndFile) {
  EXPECT_EQ(mode_of(dir / "idx"), 0700u);
  EXPECT_EQ(mode_of(dir / "idx" / "index.sqlite"), 0600u);
  ::chmod((dir / "idx" / "index.sqlite").c_str(), 0644);
  // Opening an existing index tightens a loosened file mode again, here from 0644 to 0600.
  ASSERT_TRUE(IndexDb::open(dir / "idx" / "index.sqlite").ok());
  EXPECT_EQ(mode_of(dir / "idx" / "index.sqlite"), 0600u);
}

TEST_F(IndexDbTest, LeavesAnExistingFolderModeAlone) {
  std::filesystem::create_directories(dir / "home");
  ::chmod((dir / "home").c_str(), 0755);
  ASSERT_TRUE(IndexDb::open(dir / "home" / "index.sqlite").ok());
  // A folder that was there before keeps its mode; the 0700 of the previous test applies to a
  // folder that open had to create.
  EXPECT_EQ(mode_of(dir / "home"), 0755u);
  EXPECT_EQ(mode_of(dir / "home" / "index.sqlite"), 0600u);
}

TEST_F(IndexDbTest, FreshFileHasSchemaVersionOneAndAllTables) {
  EXPECT_EQ(scalar("PRAGMA user_version"), 1);
  for (const char* table : {"meta", "files", "documents", "facts", "tags", "chunks", "chunks_fts", "embeddings"}) {
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") + table + "'"), 1) << table;
  }
  add_file("a.txt", {"alpha"});
  ASSERT_TRUE(IndexDb::open(db->path()).ok());  // reopening a version-1 file changes nothing
  EXPECT_EQ(*db->count("chunks"), 1u);
}

TEST_F(IndexDbTest, RefusesANewerSchema) {
  auto path = dir / "newer.sqlite";
  sqlite3* raw = nullptr;
  sqlite3_open(path.c_str(), &raw);
  // The file is built with plain SQLite so that it carries version 2, one above the supported
  // version, and none of the index's tables.
  sqlite3_exec(raw, "CREATE TABLE keep (x); PRAGMA user_version = 2;", nullptr, nullptr, nullptr);
  sqlite3_close(raw);
  auto r = IndexDb::open(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), IndexError::Kind::NewerSchema);
  EXPECT_EQ(r.error().found(), 2);
  EXPECT_EQ(r.error().message(), "index database " + path.string() +
                                     " has schema version 2, newer than this binary supports (1) — upgrade quarry");
  sqlite3_open(path.c_str(), &raw);
  sqlite3_stmt* stmt = nullptr;
  // The refusal must come before any schema work, so the "files" table must not have been added to
  // the newer file.
  sqlite3_prepare_v2(raw, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'files'", -1, &stmt, nullptr);
  sqlite3_step(stmt);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 0);
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
}

TEST_F(IndexDbTest, ReindexingDropsEnrichmentAndKeepsFileId) {
  int64_t doc = add_file("a.txt", {"alpha", "beta"});
  int64_t file_id = db->file_states()->at("a.txt").id;
  EnrichmentRecord rec{"invoice", "A summary", {{"total", "$5", "amount", 1}}, {"Tax"}, "Title"};
  ASSERT_TRUE(db->apply_enrichment(doc, rec, "llm", 5).ok());
  ASSERT_TRUE(db->store_embeddings("m", {{chunk::content_hash("alpha"), {1.0f}}}).ok());
  // Re-indexing replaces the document row under the same file row: the document id changes while
  // the file id stays.
  int64_t doc2 = add_file("a.txt", {"alpha", "gamma"});
  EXPECT_NE(doc2, doc);  // a stale enrichment can never land on the new text
  EXPECT_EQ(db->file_states()->at("a.txt").id, file_id);
  auto info = **db->document_by_id(doc2);
  EXPECT_FALSE(info.doc_type.has_value());
  EXPECT_FALSE(info.summary.has_value());
  EXPECT_TRUE(info.tags.empty());
  // Only the two body chunks count; the summary chunk that the enrichment added went away with the
  // old document.
  EXPECT_EQ(info.chunk_count, 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM facts"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM documents WHERE enriched_at_ms IS NOT NULL"), 0);
  EXPECT_EQ(*db->count("embeddings"), 1u);  // vectors survive re-indexing
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chunks_fts"), scalar("SELECT COUNT(*) FROM chunks"));
}

TEST_F(IndexDbTest, UnextractedFileLosesItsDocument) {
  add_file("a.txt", {"alpha", "beta"});
  ASSERT_TRUE(db->upsert_unextracted_file("a.txt", "text", 3, 4, FileStatus::Error, "bad bytes").ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM documents"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chunks"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chunks_fts"), 0);
  // The earlier successful indexing had set the hash and the index time, so finding NULL shows
  // that both were cleared, not just left unset.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM files WHERE content_sha256 IS NULL AND indexed_at_ms IS NULL "
                   "AND status = 'error' AND error = 'bad bytes'"),
            1);
  auto states = *db->file_states();
  EXPECT_EQ(states.at("a.txt").status, "error");
}

TEST_F(IndexDbTest, FailedChunkInsertKeepsThePreviousState) {
  add_file("a.txt", {"old one", "old two"});
  // The trigger is stored in the database file, so it also fires for inserts made through the
  // fixture's handle. It aborts on the second piece, and whatever the same call had already
  // changed must be undone.
  raw_exec("CREATE TRIGGER boom BEFORE INSERT ON chunks WHEN NEW.text = 'poison' BEGIN SELECT RAISE(ABORT, 'boom'); END");
  auto r = db->upsert_indexed_file("a.txt", "text", 1, 1, "x", std::nullopt, std::nullopt,
                                   pieces({"new", "poison"}), 2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), IndexError::Kind::Query);
  EXPECT_NE(r.error().message().find("boom"), std::string::npos);
  auto chunks = *db->document_chunks((*db->document_by_path("a.txt"))->id);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].text, "old one");
  // The full-text rows must roll back together with the chunks, or searches would point at text
  // that is gone.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chunks_fts"), 2);
}

TEST_F(IndexDbTest, RemoveFileDeletesRowsButNotVectors) {
  // An unknown path is an ordinary false result, not an error.
  EXPECT_FALSE(*db->remove_file("missing.txt"));
  add_file("a.txt", {"alpha"});
  ASSERT_TRUE(db->store_embeddings("m", {{chunk::content_hash("alpha"), {1.0f}}}).ok());
  EXPECT_TRUE(*db->remove_file("a.txt"));
  EXPECT_EQ(*db->count("files"), 0u);
  EXPECT_EQ(*db->count("chunks"), 0u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chunks_fts"), 0);
  // The vector stays although no chunk uses it any more; removing it is left to
  // prune_orphan_embeddings.
  EXPECT_EQ(*db->count("embeddings"), 1u);
}

TEST_F(IndexDbTest, EmptyChunkListRecordsADocument) {
  EXPECT_TRUE(db->file_states()->empty());
  // A file without any text still gets a document with a valid id, which keeps it apart from a
  // file that could not be extracted.
  int64_t doc = add_file("empty.txt", {});
  EXPECT_GT(doc, 0);
  EXPECT_EQ((*db->document_by_id(doc))->chunk_count, 0);
}

TEST_F(IndexDbTest, MetaValuesAreReplacedInPlace) {
  EXPECT_FALSE(db->last_scan_ms()->has_value());
  ASSERT_TRUE(db->set_last_scan_ms(5).ok());
  ASSERT_TRUE(db->set_last_scan_ms(-7).ok());
  EXPECT_EQ(*db->last_scan_ms(), -7);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM meta WHERE key = 'last_scan_ms'"), 1);
  ASSERT_TRUE(db->set_index_backlog(12).ok());
  EXPECT_EQ(*db->index_backlog(), 12u);
  // These values are written with raw SQL because the setters take numbers and could not store
  // malformed text. "-3" is a valid scan time but not a valid unsigned backlog, and text that is
  // no number reads as absent instead of failing.
  struct Case {
    const char* stored;
    std::optional<int64_t> scan;
    std::optional<uint64_t> backlog;
  } cases[] = {{"+42", 42, 42}, {"-3", -3, std::nullopt}, {"soon", std::nullopt, std::nullopt}, {"", std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    // Both rows exist because of the setter calls above; without them this UPDATE would match
    // nothing.
    raw_exec(std::string("UPDATE meta SET value = '") + c.stored + "' WHERE key IN ('last_scan_ms', 'index_backlog')");
    EXPECT_EQ(*db->last_scan_ms(), c.scan) << c.stored;
    EXPECT_EQ(*db->index_backlog(), c.backlog) << c.stored;
  }
}

}  // namespace
}  // namespace quarry::testing
