// The read side of the index apart from search.

#include <charconv>

#include "impl.h"

namespace quarry {
namespace {

// Reads columns by position, so the order here and in kChunkColumns must change together.
ChunkRow chunk_row(const sqlite::Statement& row) {
  return ChunkRow{row.int64(0),       row.int64(1),          row.int64(2), row.int64(3) != 0,
                  row.optional_int64(4), row.optional_int64(5), row.text(6)};
}

constexpr const char* kChunkColumns = "SELECT id, document_id, seq, is_summary, page_start, page_end, text FROM chunks";

// fact_row() reads these columns by position, and callers append clauses that use the aliases f
// and fa. The inner joins leave out a fact whose document or file row is absent.
constexpr const char* kFactSelect =
    "SELECT f.rel_path, fa.document_id, fa.key, fa.value, fa.kind, fa.page "
    "FROM facts fa JOIN documents d ON d.id = fa.document_id JOIN files f ON f.id = d.file_id";

FactRow fact_row(const sqlite::Statement& row) {
  return FactRow{row.text(0), row.int64(1), row.text(2), row.text(3), row.text(4), row.optional_int64(5)};
}

// A LIKE pattern (with ESCAPE '\\') that matches any text containing `text` literally: the
// user's "%" and "_" are characters to find, not wildcards.
std::string contains_pattern(std::string_view text) {
  // "50%_a" becomes "%50\%\_a%". Empty text becomes "%%", which matches any value except NULL.
  std::string out = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

// Accepts a whole decimal integer or nothing: "12ms", empty text and a value too large for T all
// give nullopt.
template <class T>
std::optional<T> parse_integer(std::string_view text) {
  // std::from_chars takes no leading plus, so one is removed first. "+5" gives 5, while "++5" and
  // "+-5" are refused by the two checks below.
  bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  if (text.empty() || text[0] == '+') return std::nullopt;
  if (text[0] == '-' && (plus || std::is_unsigned_v<T>)) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Expects a statement that is already bound and uses its first row only; no row gives an empty
// optional, not an error.
IndexResult<std::optional<DocumentInfo>> one_document(IndexDb& db, sqlite::Statement& stmt) {
  if (!TRY(stmt.step())) return std::optional<DocumentInfo>();
  DocumentInfo doc = document_from_row(stmt);
  // The row must be read before this reset, because its columns are gone afterwards. Resetting
  // also ends this read before with_tags() starts its own query.
  TRY_VOID(stmt.reset());
  return std::optional<DocumentInfo>(TRY(db.with_tags(std::move(doc))));
}

}  // namespace

// Columns 0 to 10 are read by position, so a statement passed here must select them in exactly
// this order. Tags are not among them; with_tags() adds those.
DocumentInfo document_from_row(const sqlite::Statement& row) {
  DocumentInfo d;
  d.id = row.int64(0);
  d.rel_path = row.text(1);
  d.kind = row.text(2);
  d.title = row.optional_text(3);
  d.doc_type = row.optional_text(4);
  d.summary = row.optional_text(5);
  d.page_count = row.optional_int64(6);
  d.size = row.int64(7);
  d.mtime_ms = row.int64(8);
  d.indexed_at_ms = row.optional_int64(9);
  d.chunk_count = row.int64(10);
  return d;
}

IndexResult<std::optional<DocumentInfo>> IndexDb::document_by_id(int64_t id) {
  static const std::string sql = std::string(kDocumentSelect) + " WHERE d.id = ?1";
  auto stmt = TRY(impl_->conn.cached(sql.c_str()));
  TRY_VOID(stmt.bind(1, id));
  return one_document(*this, stmt);
}

IndexResult<std::optional<DocumentInfo>> IndexDb::document_by_path(std::string_view rel_path) {
  static const std::string sql = std::string(kDocumentSelect) + " WHERE f.rel_path = ?1";
  auto stmt = TRY(impl_->conn.cached(sql.c_str()));
  TRY_VOID(stmt.bind(1, rel_path));
  return one_document(*this, stmt);
}

// The SQL grows with the filters given, and its plain "?" marks are numbered by position, so the
// binds below must follow the order of the appended clauses. With filter and tag but no doc_type,
// the filter takes 1 and 2, the tag 3 and the limit 4.
IndexResult<std::vector<DocumentInfo>> IndexDb::list_documents(const std::optional<std::string>& filter,
                                                               const std::optional<std::string>& doc_type,
                                                               const std::optional<std::string>& tag, uint32_t limit) {
  // The always-true condition lets each optional clause begin with AND, whichever of them comes
  // first.
  std::string sql = std::string(kDocumentSelect) + " WHERE 1=1";
  // For a document without a title the second LIKE yields NULL, so the path alone decides.
  if (filter) sql += " AND (f.rel_path LIKE ? ESCAPE '\\' OR d.title LIKE ? ESCAPE '\\')";
  if (doc_type) sql += " AND d.doc_type = ?";
  if (tag) sql += " AND d.id IN (SELECT document_id FROM tags WHERE tag = ?)";
  // SQLite sorts NULL lowest, so with DESC files that have no indexing time come last. The path
  // settles equal times.
  sql += " ORDER BY f.indexed_at_ms DESC, f.rel_path LIMIT ?";
  std::vector<DocumentInfo> docs;
  {
    // The inner block ends the listing statement before the tag queries below run on the same
    // connection.
    auto stmt = TRY(impl_->conn.prepare(sql));
    int i = 0;
    if (filter) {
      TRY_VOID(stmt.bind(++i, std::string_view(contains_pattern(*filter))));
      TRY_VOID(stmt.bind(++i, std::string_view(contains_pattern(*filter))));
    }
    if (doc_type) TRY_VOID(stmt.bind(++i, std::string_view(*doc_type)));
    if (tag) TRY_VOID(stmt.bind(++i, std::string_view(*tag)));
    TRY_VOID(stmt.bind(++i, int64_t{limit}));
    while (TRY(stmt.step())) docs.push_back(document_from_row(stmt));
  }
  // Runs one tag query per document listed, so the limit also bounds this work.
  for (auto& doc : docs) doc = TRY(with_tags(std::move(doc)));
  return docs;
}

IndexResult<DocumentInfo> IndexDb::with_tags(DocumentInfo doc) {
  auto stmt = TRY(impl_->conn.cached("SELECT tag FROM tags WHERE document_id = ?1 ORDER BY tag"));
  TRY_VOID(stmt.bind(1, doc.id));
  // Clearing first means a document that already carries tags does not get them twice.
  doc.tags.clear();
  while (TRY(stmt.step())) doc.tags.push_back(stmt.text(0));
  return doc;
}

// Summary chunks come first because is_summary is 1 for them and the sort is descending; the rest
// follow in seq order.
IndexResult<std::vector<ChunkRow>> IndexDb::document_chunks(int64_t document_id) {
  static const std::string sql = std::string(kChunkColumns) + " WHERE document_id = ?1 ORDER BY is_summary DESC, seq";
  auto stmt = TRY(impl_->conn.cached(sql.c_str()));
  TRY_VOID(stmt.bind(1, document_id));
  std::vector<ChunkRow> rows;
  while (TRY(stmt.step())) rows.push_back(chunk_row(stmt));
  return rows;
}

IndexResult<std::optional<std::string>> IndexDb::chunk_text(int64_t chunk_id) {
  auto stmt = TRY(impl_->conn.cached("SELECT text FROM chunks WHERE id = ?1"));
  TRY_VOID(stmt.bind(1, chunk_id));
  // An empty optional means there is no such chunk, which differs from a chunk whose text is
  // empty.
  if (!TRY(stmt.step())) return std::optional<std::string>();
  return std::optional<std::string>(stmt.text(0));
}

// Looks up the chunk's document and seq, then reads the neighbours by seq range. An unknown id
// gives an empty optional. Summary chunks are filtered out, so a window around a summary does not
// contain that summary itself.
IndexResult<std::optional<std::vector<ChunkRow>>> IndexDb::chunk_window(int64_t chunk_id, uint32_t before,
                                                                        uint32_t after) {
  int64_t document_id = 0;
  int64_t seq = 0;
  {
    auto stmt = TRY(impl_->conn.cached("SELECT document_id, seq FROM chunks WHERE id = ?1"));
    TRY_VOID(stmt.bind(1, chunk_id));
    if (!TRY(stmt.step())) return std::optional<std::vector<ChunkRow>>();
    document_id = stmt.int64(0);
    seq = stmt.int64(1);
  }
  static const std::string sql =
      std::string(kChunkColumns) + " WHERE document_id = ?1 AND is_summary = 0 AND seq BETWEEN ?2 AND ?3 ORDER BY seq";
  auto stmt = TRY(impl_->conn.cached(sql.c_str()));
  TRY_VOID(stmt.bind(1, document_id));
  // Both bounds are included: seq 5 with before 2 and after 1 reads seq 3 to 6. Widening to
  // int64_t keeps the subtraction signed, so seq 1 with before 3 gives -2 and the window just
  // starts at the first chunk.
  TRY_VOID(stmt.bind(2, seq - int64_t{before}));
  TRY_VOID(stmt.bind(3, seq + int64_t{after}));
  std::vector<ChunkRow> rows;
  while (TRY(stmt.step())) rows.push_back(chunk_row(stmt));
  return std::optional<std::vector<ChunkRow>>(std::move(rows));
}

IndexResult<std::vector<FactRow>> IndexDb::facts_for_document(int64_t document_id) {
  static const std::string sql = std::string(kFactSelect) + " WHERE fa.document_id = ?1 ORDER BY fa.id";
  auto stmt = TRY(impl_->conn.cached(sql.c_str()));
  TRY_VOID(stmt.bind(1, document_id));
  std::vector<FactRow> rows;
  while (TRY(stmt.step())) rows.push_back(fact_row(stmt));
  return rows;
}

// Key and value match as literal substrings, kind must match exactly, and a filter that is not
// given restricts nothing.
IndexResult<std::vector<FactRow>> IndexDb::search_facts(const std::optional<std::string>& key,
                                                        const std::optional<std::string>& kind,
                                                        const std::optional<std::string>& value_contains,
                                                        uint32_t limit) {
  std::string sql = std::string(kFactSelect) + " WHERE 1=1";
  if (key) sql += " AND fa.key LIKE ? ESCAPE '\\'";
  if (kind) sql += " AND fa.kind = ?";
  if (value_contains) sql += " AND fa.value LIKE ? ESCAPE '\\'";
  sql += " ORDER BY f.rel_path, fa.key LIMIT ?";
  auto stmt = TRY(impl_->conn.prepare(sql));
  // As in list_documents(), binds must follow the order in which the clauses were appended.
  int i = 0;
  if (key) TRY_VOID(stmt.bind(++i, std::string_view(contains_pattern(*key))));
  if (kind) TRY_VOID(stmt.bind(++i, std::string_view(*kind)));
  if (value_contains) TRY_VOID(stmt.bind(++i, std::string_view(contains_pattern(*value_contains))));
  TRY_VOID(stmt.bind(++i, int64_t{limit}));
  std::vector<FactRow> rows;
  while (TRY(stmt.step())) rows.push_back(fact_row(stmt));
  return rows;
}

// A status that no file has is missing from the result; it is not listed with a zero.
IndexResult<std::vector<std::pair<std::string, uint64_t>>> IndexDb::status_counts() {
  auto stmt = TRY(impl_->conn.cached("SELECT status, COUNT(*) FROM files GROUP BY status ORDER BY status"));
  std::vector<std::pair<std::string, uint64_t>> out;
  while (TRY(stmt.step())) out.emplace_back(stmt.text(0), static_cast<uint64_t>(stmt.int64(1)));
  return out;
}

IndexResult<uint64_t> IndexDb::count(std::string_view table) {
  // The name goes into the statement text, so only the fixed names are accepted.
  const char* sql = nullptr;
  // Any name outside these three, "documents" included, ends in a query error before SQL runs.
  if (table == "files") sql = "SELECT COUNT(*) FROM files";
  else if (table == "chunks") sql = "SELECT COUNT(*) FROM chunks";
  else if (table == "embeddings") sql = "SELECT COUNT(*) FROM embeddings";
  else return common::fail(IndexError::query("no such countable table: " + std::string(table)));
  auto stmt = TRY(impl_->conn.cached(sql));
  if (!TRY(stmt.step())) return uint64_t{0};
  return static_cast<uint64_t>(stmt.int64(0));
}

// COALESCE turns a NULL error into empty text, so a file in error without a message is still
// listed.
IndexResult<std::vector<std::pair<std::string, std::string>>> IndexDb::error_files(uint32_t limit) {
  auto stmt = TRY(impl_->conn.cached(
      "SELECT rel_path, COALESCE(error, '') FROM files WHERE status = 'error' ORDER BY rel_path LIMIT ?1"));
  TRY_VOID(stmt.bind(1, int64_t{limit}));
  std::vector<std::pair<std::string, std::string>> out;
  while (TRY(stmt.step())) out.emplace_back(stmt.text(0), stmt.text(1));
  return out;
}

// Pending files with no recorded reason are left out, so these counts can add up to less than the
// pending count of status_counts().
IndexResult<std::vector<std::pair<std::string, uint64_t>>> IndexDb::pending_reasons() {
  auto stmt = TRY(impl_->conn.cached(
      "SELECT error, COUNT(*) FROM files WHERE status = 'pending' AND error IS NOT NULL GROUP BY error ORDER BY error"));
  std::vector<std::pair<std::string, uint64_t>> out;
  while (TRY(stmt.step())) out.emplace_back(stmt.text(0), static_cast<uint64_t>(stmt.int64(1)));
  return out;
}

// Empty when no value is stored and also when the stored text is not a whole integer.
IndexResult<std::optional<int64_t>> IndexDb::last_scan_ms() {
  auto value = TRY(meta_get("last_scan_ms"));
  if (!value) return std::optional<int64_t>();
  return parse_integer<int64_t>(*value);
}

// Parsed as unsigned, so a stored "-1" reads as unknown, not as a huge number.
IndexResult<std::optional<uint64_t>> IndexDb::index_backlog() {
  auto value = TRY(meta_get("index_backlog"));
  if (!value) return std::optional<uint64_t>();
  return parse_integer<uint64_t>(*value);
}

namespace {

// An index opened read-only may predate the table of cut texts.
IndexResult<bool> has_text_cut_table(sqlite::Connection& conn) {
  auto stmt = TRY(conn.cached("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'text_cut'"));
  return TRY(stmt.step());
}

}  // namespace

// Cuts are stored per file, so the document id is first mapped to its file. Empty covers an absent
// table, an unknown document and a text without a cut record.
IndexResult<std::optional<int64_t>> IndexDb::text_cut(int64_t document_id) {
  // This check has to come first: SQLite refuses to prepare a statement that names a table which
  // does not exist.
  if (!TRY(has_text_cut_table(impl_->conn))) return std::optional<int64_t>();
  auto stmt = TRY(impl_->conn.cached(
      "SELECT t.kept_bytes FROM text_cut t JOIN documents d ON d.file_id = t.file_id WHERE d.id = ?1"));
  TRY_VOID(stmt.bind(1, document_id));
  if (!TRY(stmt.step())) return std::optional<int64_t>();
  return std::optional<int64_t>(stmt.int64(0));
}

// Cut records of files in any status other than 'indexed' are not counted.
IndexResult<uint64_t> IndexDb::text_cut_count() {
  if (!TRY(has_text_cut_table(impl_->conn))) return uint64_t{0};
  auto stmt = TRY(impl_->conn.cached(
      "SELECT COUNT(*) FROM text_cut t JOIN files f ON f.id = t.file_id WHERE f.status = 'indexed'"));
  if (!TRY(stmt.step())) return uint64_t{0};
  return static_cast<uint64_t>(stmt.int64(0));
}

// Unlike index_backlog(), a missing or unreadable value becomes 0, so callers cannot tell it from
// a stored 0.
IndexResult<uint64_t> IndexDb::held_back_removals() {
  auto value = TRY(meta_get("held_back_removals"));
  if (!value) return uint64_t{0};
  return parse_integer<uint64_t>(*value).value_or(0);
}

}  // namespace quarry
