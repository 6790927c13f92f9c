// Keyword search over the full-text table and vector search over the stored vectors.

#include "impl.h"
#include "quarry/core/text.h"

namespace quarry {

std::string sanitize_fts_query(std::string_view query) {
  std::string out;
  for (std::string_view word : text::split_whitespace(query)) {
    if (!out.empty()) out += ' ';
    out += '"';
    for (char c : word) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

std::string truncate_snippet(std::string_view input) {
  size_t pos = 0;
  for (size_t n = 0; n < 200; ++n) {
    if (pos >= input.size()) return std::string(input);
    text::decode_at(input, pos);
  }
  if (pos >= input.size()) return std::string(input);
  return std::string(input.substr(0, pos)) + "…";
}

IndexResult<std::vector<SearchHit>> IndexDb::search(std::string_view query, uint32_t limit) {
  std::string match = sanitize_fts_query(query);
  std::vector<SearchHit> hits;
  if (match.empty()) return hits;
  auto stmt = TRY(impl_->conn.cached(
      "SELECT c.id, c.document_id, f.rel_path, d.title, d.doc_type, c.seq, c.is_summary, "
      "snippet(chunks_fts, 0, '«', '»', ' … ', 24) "
      "FROM chunks_fts JOIN chunks c ON c.id = chunks_fts.rowid JOIN documents d ON d.id = c.document_id "
      "JOIN files f ON f.id = d.file_id WHERE chunks_fts MATCH ?1 ORDER BY rank LIMIT ?2"));
  TRY_VOID(stmt.bind(1, std::string_view(match)));
  TRY_VOID(stmt.bind(2, int64_t{limit}));
  while (TRY(stmt.step())) {
    hits.push_back(SearchHit{stmt.int64(0), stmt.int64(1), stmt.text(2), stmt.optional_text(3),
                             stmt.optional_text(4), stmt.int64(5), stmt.int64(6) != 0, stmt.text(7), std::nullopt});
  }
  return hits;
}

IndexResult<std::vector<SearchHit>> IndexDb::vector_search(const std::vector<float>& query, uint32_t limit,
                                                           std::optional<std::string_view> model) {
  auto& conn = impl_->conn;
  int64_t data_version = 0;
  {
    auto stmt = TRY(conn.cached("PRAGMA data_version"));
    if (TRY(stmt.step())) data_version = stmt.int64(0);
  }
  if (!impl_->vectors.fresh(data_version, impl_->write_generation)) {
    TRY_VOID(impl_->vectors.load(conn, data_version, impl_->write_generation));
  }
  std::vector<SearchHit> hits;
  auto scored = impl_->vectors.top(query, limit, model);
  hits.reserve(scored.size());
  auto stmt = TRY(conn.cached(
      "SELECT c.id, c.document_id, f.rel_path, d.title, d.doc_type, c.seq, c.is_summary, c.text "
      "FROM chunks c JOIN documents d ON d.id = c.document_id JOIN files f ON f.id = d.file_id WHERE c.id = ?1"));
  for (const auto& s : scored) {
    stmt.reset();
    TRY_VOID(stmt.bind(1, s.chunk_id));
    if (!TRY(stmt.step())) continue;
    hits.push_back(SearchHit{stmt.int64(0), stmt.int64(1), stmt.text(2), stmt.optional_text(3),
                             stmt.optional_text(4), stmt.int64(5), stmt.int64(6) != 0, truncate_snippet(stmt.text(7)),
                             s.score});
  }
  return hits;
}

}  // namespace quarry
