// Opening the index, its schema, the per-file writers and the meta values.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "impl.h"

namespace quarry {
namespace {

// Creates and opens the SQLite index and writes what a scan finds in each file. Opening sets up
// the connection, checks the schema version and, for a writable handle, creates missing tables.
// Each per-file writer first clears the file's old document and then writes the new state in one
// transaction, which becomes a savepoint when a batch is open. Writers that can change chunks also
// bump the handle's write generation, so that vectors held in memory are known to be stale. Small
// values such as the time of the last scan live as text in the meta table.
constexpr const char* kTextCutSchema = R"sql(
CREATE TABLE IF NOT EXISTS text_cut (
  file_id INTEGER PRIMARY KEY REFERENCES files(id) ON DELETE CASCADE,
  kept_bytes INTEGER NOT NULL
);
)sql";

// Deleting a files row cascades to its document, and from there to facts, tags and chunks. Two
// tables stand outside that chain: chunks_fts, whose rowid equals chunks.id and which must be
// cleared by hand, and embeddings, which is tied to chunks by hash alone. AUTOINCREMENT keeps the
// id of a deleted document from being given to a later one.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS files (
  id INTEGER PRIMARY KEY,
  rel_path TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime_ms INTEGER NOT NULL,
  content_sha256 TEXT,
  status TEXT NOT NULL,
  error TEXT,
  indexed_at_ms INTEGER
);
CREATE TABLE IF NOT EXISTS documents (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  file_id INTEGER NOT NULL UNIQUE REFERENCES files(id) ON DELETE CASCADE,
  title TEXT,
  doc_type TEXT,
  summary TEXT,
  lang TEXT,
  page_count INTEGER,
  produced_by_model TEXT,
  enriched_at_ms INTEGER
);
CREATE TABLE IF NOT EXISTS facts (
  id INTEGER PRIMARY KEY,
  document_id INTEGER NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  value_norm TEXT,
  kind TEXT NOT NULL,
  page INTEGER,
  confidence REAL
);
CREATE INDEX IF NOT EXISTS facts_document ON facts(document_id);
CREATE INDEX IF NOT EXISTS facts_key ON facts(key);
CREATE INDEX IF NOT EXISTS facts_kind ON facts(kind);
CREATE TABLE IF NOT EXISTS tags (
  document_id INTEGER NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  tag TEXT NOT NULL,
  PRIMARY KEY (document_id, tag)
);
CREATE INDEX IF NOT EXISTS tags_tag ON tags(tag);
CREATE TABLE IF NOT EXISTS chunks (
  id INTEGER PRIMARY KEY,
  document_id INTEGER NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  is_summary INTEGER NOT NULL DEFAULT 0,
  page_start INTEGER,
  page_end INTEGER,
  text TEXT NOT NULL,
  content_hash TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS chunks_document ON chunks(document_id, seq);
CREATE INDEX IF NOT EXISTS chunks_hash ON chunks(content_hash);
CREATE VIRTUAL TABLE IF NOT EXISTS chunks_fts USING fts5(text);
CREATE TABLE IF NOT EXISTS embeddings (
  chunk_hash TEXT PRIMARY KEY,
  model TEXT NOT NULL,
  vector BLOB NOT NULL
);
)sql";

// Takes the error number as an argument, because a later library call may change errno. For
// example, 2 gives "No such file or directory (os error 2)".
std::string errno_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Creates the folder and its missing ancestors. Only a folder created here is restricted to
// its owner: an existing folder (a home folder, say) keeps the mode its owner gave it.
IndexResult<void> prepare_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  bool existed = std::filesystem::is_directory(folder, ec);
  if (!existed) {
    // ec may still hold "not found" from the check above; create_directories clears it when it
    // succeeds.
    std::filesystem::create_directories(folder, ec);
    if (ec) return common::fail(IndexError::create_dir(folder, ec.message() + " (os error " + std::to_string(ec.value()) + ")"));
    // The mode is set on the last folder only; ancestors created on the way keep the default mode.
    if (::chmod(folder.c_str(), 0700) != 0) return common::fail(IndexError::permissions(folder, errno_text(errno)));
  }
  return {};
}

// SQLite here reads "file:" names as URIs; a relative name is made explicit so it stays a path.
std::string plain_file_name(const std::filesystem::path& path) {
  std::string name = path.string();
  // "file:a.db" becomes "./file:a.db"; an absolute path starts with a slash and is left as it is.
  if (name.starts_with("file:")) name = "./" + name;
  return name;
}

// The "file:" URI that opens the file without locks or a shared-memory file.
std::string immutable_uri(const std::filesystem::path& path) {
  std::string uri = "file:";
  // Bytes are read as unsigned so that c >> 4 stays within 0 to 15 for non-ASCII names. "/a b?.db"
  // becomes "file:/a%20b%3F.db?immutable=1". An unescaped '?' would end the path early, and an
  // unescaped '%' would be read as the start of an escape.
  for (unsigned char c : std::filesystem::absolute(path).string()) {
    if (c == '%' || c == '?' || c == '#' || c <= 0x20 || c >= 0x7F) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    } else {
      uri += static_cast<char>(c);
    }
  }
  return uri + "?immutable=1";
}

// Updates an existing row in place, so its id survives. INSERT OR REPLACE would delete the row
// first and cascade to whatever refers to it. Every column but rel_path is overwritten, so an
// absent hash, error or index time clears the old one.
IndexResult<void> upsert_file_row(sqlite::Connection& conn, std::string_view rel_path, std::string_view kind,
                                  int64_t size, int64_t mtime_ms, const std::optional<std::string>& sha,
                                  std::string_view status, const std::optional<std::string>& error,
                                  std::optional<int64_t> indexed_at_ms) {
  auto stmt = TRY(conn.cached(
      "INSERT INTO files (rel_path, kind, size, mtime_ms, content_sha256, status, error, indexed_at_ms) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
      "ON CONFLICT(rel_path) DO UPDATE SET kind = excluded.kind, size = excluded.size, "
      "mtime_ms = excluded.mtime_ms, content_sha256 = excluded.content_sha256, status = excluded.status, "
      "error = excluded.error, indexed_at_ms = excluded.indexed_at_ms"));
  TRY_VOID(stmt.bind(1, rel_path));
  TRY_VOID(stmt.bind(2, kind));
  TRY_VOID(stmt.bind(3, size));
  TRY_VOID(stmt.bind(4, mtime_ms));
  TRY_VOID(stmt.bind(5, sha));
  TRY_VOID(stmt.bind(6, status));
  TRY_VOID(stmt.bind(7, error));
  TRY_VOID(stmt.bind(8, indexed_at_ms));
  TRY_VOID(stmt.run());
  return {};
}

// Removes the file's full-text rows first, while the chunks that lead to them still exist,
// then its document (cascading to chunks, facts and tags).
IndexResult<void> clear_file_document(sqlite::Connection& conn, std::string_view rel_path) {
  {
    auto stmt = TRY(conn.cached(
        "DELETE FROM chunks_fts WHERE rowid IN (SELECT c.id FROM chunks c JOIN documents d ON d.id = c.document_id "
        "JOIN files f ON f.id = d.file_id WHERE f.rel_path = ?1)"));
    TRY_VOID(stmt.bind(1, rel_path));
    TRY_VOID(stmt.run());
  }
  // The cascade works only with foreign_keys switched on for this connection, which opening does.
  // The files row itself stays. A path that is not in the index matches nothing and still
  // succeeds.
  auto stmt = TRY(conn.cached("DELETE FROM documents WHERE file_id IN (SELECT id FROM files WHERE rel_path = ?1)"));
  TRY_VOID(stmt.bind(1, rel_path));
  TRY_VOID(stmt.run());
  return {};
}

// A single statement, so it commits by itself, or together with the batch when one is open.
IndexResult<void> meta_set(sqlite::Connection& conn, std::string_view key, std::string_view value) {
  auto stmt = TRY(conn.cached(
      "INSERT INTO meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  TRY_VOID(stmt.bind(1, key));
  TRY_VOID(stmt.bind(2, value));
  TRY_VOID(stmt.run());
  return {};
}

}  // namespace

std::string_view file_status_text(FileStatus status) {
  switch (status) {
    case FileStatus::Pending: return "pending";
    case FileStatus::Indexed: return "indexed";
    case FileStatus::Error: return "error";
    case FileStatus::Evicted: return "evicted";
  }
  // Reached only by a value outside the enumerators.
  return "pending";
}

IndexDb::IndexDb(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because destroying the owned Impl needs its full
// type, which impl.h supplies. A moved-from handle has no Impl left, so it may only be assigned to
// or destroyed.
IndexDb::IndexDb(IndexDb&&) noexcept = default;
IndexDb& IndexDb::operator=(IndexDb&&) noexcept = default;
IndexDb::~IndexDb() = default;

const std::filesystem::path& IndexDb::path() const { return impl_->path; }

// Settings and search functions belong to a connection, not to the file, so every connection to
// the index needs this setup. The memory map is capped at 1 GiB (1073741824 bytes). A negative
// cache_size counts KiB, so -32768 allows 32 MiB.
IndexResult<sqlite::Connection> open_connection(const std::filesystem::path& path, OpenMode mode) {
  // SQLite does not lock the connection itself in this mode, so two threads must not use one
  // connection at the same time.
  int flags = SQLITE_OPEN_NOMUTEX;
  std::string name = plain_file_name(path);
  switch (mode) {
    case OpenMode::ReadWrite: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    case OpenMode::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
    case OpenMode::Immutable:
      // immutable=1 tells SQLite that the file will not change: it takes no locks and does not
      // look for changes, so this mode is only for files nobody is writing.
      flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
      name = immutable_uri(path);
      break;
  }
  auto failed = [&](std::string message) { return common::fail(IndexError::open(path, std::move(message))); };
  auto opened = sqlite::Connection::open(name, flags);
  if (!opened.ok()) return failed(opened.error().message);
  sqlite::Connection conn = std::move(opened).value();
  // Waits up to 10 seconds for another connection's lock before a statement fails as busy.
  if (sqlite3_busy_timeout(conn.handle(), 10'000) != SQLITE_OK) return failed(conn.error().message);
  // Reads through a memory map and a larger page cache: vector loads and keyword searches
  // touch many pages, and per-page reads would dominate them.
  if (auto set = conn.exec("PRAGMA mmap_size = 1073741824; PRAGMA cache_size = -32768;"); !set.ok())
    return failed(set.error().message);
  if (auto registered = register_keyword_functions(conn.handle()); !registered.ok())
    return failed(registered.error().source());
  return conn;
}

namespace {

// The file's schema version, read through the connection; failures name the file.
IndexResult<int32_t> schema_version(sqlite::Connection& conn, const std::filesystem::path& path) {
  auto stmt = conn.prepare("PRAGMA user_version");
  if (!stmt.ok()) return common::fail(IndexError::open(path, stmt.error().message));
  auto row = stmt->step();
  if (!row.ok()) return common::fail(IndexError::open(path, row.error().message));
  // A new database reports 0, and so does one whose version was never set; callers take that as
  // "no schema yet".
  return *row ? static_cast<int32_t>(stmt->int64(0)) : 0;
}

// The caller owns the returned object and wraps it in a unique_ptr at once.
IndexDb::Impl* new_impl(const std::filesystem::path& path, sqlite::Connection conn, OpenMode mode) {
  auto* impl = new IndexDb::Impl();
  impl->path = path;
  impl->conn = std::move(conn);
  impl->mode = mode;
  return impl;
}

}  // namespace

IndexResult<IndexDb> IndexDb::open(const std::filesystem::path& path) {
  // A bare file name has no parent path, so there is no folder to prepare.
  if (auto folder = path.parent_path(); !folder.empty()) TRY_VOID(prepare_folder(folder));

  sqlite::Connection conn = TRY(open_connection(path, OpenMode::ReadWrite));
  // Only a mode that needs changing is changed: an open that has nothing to write writes nothing.
  struct stat st;
  // The file must exist by now, and its mode must be right before WAL is switched on, because
  // SQLite gives the -wal and -shm files the mode of the database file. The mask drops the file
  // type bits: 0644 is changed, 0600 is left alone. If stat fails, chmod is tried anyway and its
  // error is the one reported.
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) {
    if (::chmod(path.c_str(), 0600) != 0) return common::fail(IndexError::permissions(path, errno_text(errno)));
  }
  auto setup = [&](const char* sql) -> IndexResult<void> {
    if (auto done = conn.exec(sql); !done.ok()) return common::fail(IndexError::open(path, done.error().message));
    return {};
  };
  // WAL mode is recorded in the file, while synchronous and foreign_keys hold for this connection
  // only. With WAL and NORMAL, a power loss can undo the latest commits but does not corrupt the
  // database.
  TRY_VOID(setup("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;"));
  const int32_t version = TRY(schema_version(conn, path));
  // Checked before any table is created, so the tables of a newer index are left as they are.
  if (version > kIndexSchemaVersion) {
    return common::fail(IndexError::newer_schema(path, version, kIndexSchemaVersion));
  }
  // The version is written last. If creation stops halfway, the next open still sees the old
  // number and runs the schema again, where IF NOT EXISTS skips the tables already made.
  if (version < kIndexSchemaVersion) {
    TRY_VOID(setup(kSchema));
    TRY_VOID(setup("PRAGMA user_version = 1"));
  }
  // Added beside the first schema without a new version: older readers never look at it, and
  // a reader of an index made before it finds no cut texts.
  TRY_VOID(setup(kTextCutSchema));
  return IndexDb(std::unique_ptr<Impl>(new_impl(path, std::move(conn), OpenMode::ReadWrite)));
}

// Never creates a folder, file or table; an index without the current schema is refused. The WAL
// setting is left out too, as it could need a write.
IndexResult<IndexDb> IndexDb::open_read_only(const std::filesystem::path& path) {
  // SQLite can open a file and fail only at the first read, so a mode counts as working only once
  // the version has been read.
  auto attempt = [&](OpenMode mode) -> IndexResult<std::pair<sqlite::Connection, int32_t>> {
    sqlite::Connection conn = TRY(open_connection(path, mode));
    const int32_t version = TRY(schema_version(conn, path));
    return std::make_pair(std::move(conn), version);
  };
  OpenMode mode = OpenMode::ReadOnly;
  auto opened = attempt(mode);
  std::error_code ec;
  // A missing file is not tried a second time; the first error already describes it.
  if (!opened.ok() && std::filesystem::exists(path, ec)) {
    // Reading a WAL database needs its shared-memory file, which a read-only folder cannot
    // get; with no writer able to exist there, the file can be read as it stands.
    mode = OpenMode::Immutable;
    // When the second attempt fails as well, opened keeps the error of the ordinary read-only
    // attempt.
    if (auto again = attempt(mode); again.ok()) opened = std::move(again);
  }
  if (!opened.ok()) return common::fail(std::move(opened).error());
  auto& [conn, version] = *opened;
  if (version > kIndexSchemaVersion) return common::fail(IndexError::newer_schema(path, version, kIndexSchemaVersion));
  if (version < kIndexSchemaVersion)
    return common::fail(IndexError::open(path, "not a quarry index (no schema); run `quarry scan` to create one"));
  if (auto keys = conn.exec("PRAGMA foreign_keys = ON;"); !keys.ok())
    return common::fail(IndexError::open(path, keys.error().message));
  // mode is the one that worked: had the immutable attempt failed too, the function would have
  // returned above.
  return IndexDb(std::unique_ptr<Impl>(new_impl(path, std::move(conn), mode)));
}

bool IndexDb::read_only() const { return impl_->mode != OpenMode::ReadWrite; }

// DEFERRED takes no lock until the first statement needs one. SQLite does not nest BEGIN, so a
// second call before the batch ends fails.
IndexResult<void> IndexDb::begin_batch() {
  TRY_VOID(impl_->conn.exec("BEGIN DEFERRED"));
  return {};
}

// A failed COMMIT can leave the transaction open, so it is rolled back here and the handle is
// ready for a new batch. The result already holds the commit error, so the rollback does not
// replace it.
IndexResult<void> IndexDb::commit_batch() {
  auto committed = impl_->conn.exec("COMMIT");
  if (committed.ok()) return {};
  abandon_batch();
  return common::fail(std::move(committed).error());
}

void IndexDb::abandon_batch() {
  // SQLite ends the transaction by itself after some errors, such as a full disk; a ROLLBACK would
  // then fail, hence the check.
  if (in_batch()) (void)impl_->conn.exec("ROLLBACK");
  // Vectors loaded during the batch may include rows that are now undone, so they have to count as
  // stale.
  impl_->touched();
}

bool IndexDb::in_batch() const { return impl_->conn.in_transaction(); }

// Replaces the file's document as a whole. The new one gets a new id and has no facts, tags or
// summary until it is enriched again. Embeddings are not touched, so chunks whose text did not
// change find their vectors by hash. With an empty chunk list the file still counts as indexed and
// gets a document.
IndexResult<void> IndexDb::upsert_indexed_file(std::string_view rel_path, std::string_view kind, int64_t size,
                                               int64_t mtime_ms, std::string_view content_sha256,
                                               const std::optional<std::string>& title,
                                               std::optional<int64_t> page_count,
                                               const std::vector<chunk::ChunkPiece>& chunks, int64_t indexed_at_ms) {
  auto& conn = impl_->conn;
  impl_->touched();
  return write_transaction(conn, [&]() -> IndexResult<void> {
    // The old document has to go first: documents.file_id is unique, so the insert below would
    // fail beside it.
    TRY_VOID(clear_file_document(conn, rel_path));
    TRY_VOID(upsert_file_row(conn, rel_path, kind, size, mtime_ms, std::string(content_sha256), "indexed",
                             std::nullopt, indexed_at_ms));
    int64_t file_id = 0;
    {
      // The id is looked up because last_insert_rowid is not set when the upsert updates an
      // existing row.
      auto stmt = TRY(conn.cached("SELECT id FROM files WHERE rel_path = ?1"));
      TRY_VOID(stmt.bind(1, rel_path));
      if (!TRY(stmt.step())) return common::fail(IndexError::query("file row vanished during upsert"));
      file_id = stmt.int64(0);
    }
    int64_t document_id = 0;
    {
      auto stmt = TRY(conn.cached("INSERT INTO documents (file_id, title, page_count) VALUES (?1, ?2, ?3)"));
      TRY_VOID(stmt.bind(1, file_id));
      TRY_VOID(stmt.bind(2, title));
      TRY_VOID(stmt.bind(3, page_count));
      TRY_VOID(stmt.run());
      document_id = conn.last_insert_rowid();
    }
    auto chunk_insert = TRY(conn.cached(
        "INSERT INTO chunks (document_id, seq, is_summary, page_start, page_end, text, content_hash) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
    auto fts_insert = TRY(conn.cached("INSERT INTO chunks_fts (rowid, text) VALUES (?1, ?2)"));
    for (const auto& piece : chunks) {
      // The same two statements serve every piece, so each must be reset before it is bound and
      // run again.
      TRY_VOID(chunk_insert.reset());
      TRY_VOID(chunk_insert.bind(1, document_id));
      TRY_VOID(chunk_insert.bind(2, piece.seq));
      TRY_VOID(chunk_insert.bind(3, int64_t{piece.is_summary ? 1 : 0}));
      TRY_VOID(chunk_insert.bind(4, piece.page_start));
      TRY_VOID(chunk_insert.bind(5, piece.page_end));
      TRY_VOID(chunk_insert.bind(6, std::string_view(piece.text)));
      TRY_VOID(chunk_insert.bind(7, std::string_view(piece.content_hash)));
      TRY_VOID(chunk_insert.run());
      // Read right after the chunk insert, since the value follows the connection's latest insert.
      // Using it as the full-text rowid ties the two rows together.
      int64_t chunk_id = conn.last_insert_rowid();
      TRY_VOID(fts_insert.reset());
      TRY_VOID(fts_insert.bind(1, chunk_id));
      TRY_VOID(fts_insert.bind(2, std::string_view(piece.text)));
      TRY_VOID(fts_insert.run());
    }
    return {};
  });
}

// For a file without usable text: its old document disappears from search, and the hash and index
// time are cleared, so nothing of an earlier successful run remains in the row.
IndexResult<void> IndexDb::upsert_unextracted_file(std::string_view rel_path, std::string_view kind, int64_t size,
                                                   int64_t mtime_ms, FileStatus status,
                                                   const std::optional<std::string>& error) {
  auto& conn = impl_->conn;
  impl_->touched();
  return write_transaction(conn, [&]() -> IndexResult<void> {
    TRY_VOID(clear_file_document(conn, rel_path));
    return upsert_file_row(conn, rel_path, kind, size, mtime_ms, std::nullopt, file_status_text(status), error,
                           std::nullopt);
  });
}

IndexResult<bool> IndexDb::remove_file(std::string_view rel_path) {
  auto& conn = impl_->conn;
  impl_->touched();
  return write_transaction(conn, [&]() -> IndexResult<bool> {
    TRY_VOID(clear_file_document(conn, rel_path));
    auto stmt = TRY(conn.cached("DELETE FROM files WHERE rel_path = ?1"));
    TRY_VOID(stmt.bind(1, rel_path));
    TRY_VOID(stmt.run());
    // changes() counts the rows of the last DELETE only, without cascaded ones, so the result is
    // true exactly when the path had a files row.
    return conn.changes() > 0;
  });
}

IndexResult<std::map<std::string, FileState>> IndexDb::file_states() {
  auto stmt = TRY(impl_->conn.cached("SELECT rel_path, id, size, mtime_ms, content_sha256, status, error FROM files"));
  std::map<std::string, FileState> out;
  while (TRY(stmt.step())) {
    // The values fill FileState by position, so the column order of the SELECT must match the
    // order of its members. Column 0 is the map key; rel_path is unique, so no row is dropped.
    out.emplace(stmt.text(0), FileState{stmt.int64(1), stmt.int64(2), stmt.int64(3), stmt.optional_text(4),
                                        stmt.text(5), stmt.optional_text(6)});
  }
  return out;
}

IndexResult<void> IndexDb::set_last_scan_ms(int64_t ms) { return meta_set(impl_->conn, "last_scan_ms", std::to_string(ms)); }

// No value means the text was kept whole and removes the note. The files row must exist first: for
// an unknown path both statements match nothing and still report success. Indexing a file again
// keeps its id and so an old note, which stays until this is called.
IndexResult<void> IndexDb::set_text_cut(std::string_view rel_path, std::optional<int64_t> kept_bytes) {
  if (!kept_bytes) {
    auto stmt = TRY(impl_->conn.cached(
        "DELETE FROM text_cut WHERE file_id = (SELECT id FROM files WHERE rel_path = ?1)"));
    TRY_VOID(stmt.bind(1, rel_path));
    TRY(stmt.step());
    return {};
  }
  // file_id is the primary key, so REPLACE leaves one row per file holding the newest number.
  auto stmt = TRY(impl_->conn.cached(
      "INSERT OR REPLACE INTO text_cut (file_id, kept_bytes) SELECT id, ?2 FROM files WHERE rel_path = ?1"));
  TRY_VOID(stmt.bind(1, rel_path));
  TRY_VOID(stmt.bind(2, *kept_bytes));
  TRY(stmt.step());
  return {};
}

IndexResult<void> IndexDb::set_index_backlog(uint64_t count) {
  return meta_set(impl_->conn, "index_backlog", std::to_string(count));
}

IndexResult<void> IndexDb::set_held_back_removals(uint64_t count) {
  return meta_set(impl_->conn, "held_back_removals", std::to_string(count));
}

// A missing key gives no value, while a key stored with empty text gives an empty string, so
// callers can tell the two apart.
IndexResult<std::optional<std::string>> IndexDb::meta_get(std::string_view key) {
  auto stmt = TRY(impl_->conn.cached("SELECT value FROM meta WHERE key = ?1"));
  TRY_VOID(stmt.bind(1, key));
  if (!TRY(stmt.step())) return std::optional<std::string>();
  return std::optional<std::string>(stmt.text(0));
}

}  // namespace quarry
