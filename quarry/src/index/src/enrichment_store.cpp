// Storing enrichment answers and embedding vectors.

#include "impl.h"
#include "quarry/core/text.h"
#include "quarry/core/vector_blob.h"

namespace quarry {

// Keeps what a model adds to indexed documents: the enrichment answer and the embedding vectors.
// Documents still to be enriched are listed first, then each answer replaces the previous one, its
// summary becoming a searchable chunk of its own. Vectors are keyed by the hash of the chunk text,
// not by chunk or document, so the text hash links the listing of missing vectors, their storage
// and their pruning. Vectors of different models must not mix, so the model check belongs before
// new vectors are stored.
IndexResult<std::vector<DocumentInfo>> IndexDb::documents_needing_enrichment(bool force, uint32_t limit) {
  std::string sql = std::string(kDocumentSelect) + " WHERE f.status = 'indexed'";
  // Indexing a file again inserts a new documents row whose enriched_at_ms is NULL, so changed
  // files come back here without force.
  if (!force) sql += " AND d.enriched_at_ms IS NULL";
  sql += " ORDER BY f.mtime_ms DESC, f.rel_path LIMIT ?";
  auto stmt = TRY(impl_->conn.prepare(sql));
  TRY_VOID(stmt.bind(1, int64_t{limit}));
  std::vector<DocumentInfo> docs;
  while (TRY(stmt.step())) docs.push_back(document_from_row(stmt));
  return docs;
}

// Replaces the document's earlier answer as a whole; a failure at any step restores the old one.
// Chunks cut from the file itself stay, since only rows with is_summary = 1 are deleted.
IndexResult<void> IndexDb::apply_enrichment(int64_t document_id, const EnrichmentRecord& record,
                                            std::string_view producer, int64_t enriched_at_ms) {
  auto& conn = impl_->conn;
  impl_->touched();
  return write_transaction(conn, [&]() -> IndexResult<void> {
    auto run_with_id = [&](const char* sql) -> IndexResult<void> {
      auto stmt = TRY(conn.cached(sql));
      TRY_VOID(stmt.bind(1, document_id));
      TRY_VOID(stmt.run());
      return {};
    };
    // The full-text row goes before its chunk, because the subquery finds it through the chunks
    // table.
    TRY_VOID(run_with_id(
        "DELETE FROM chunks_fts WHERE rowid IN (SELECT id FROM chunks WHERE document_id = ?1 AND is_summary = 1)"));
    TRY_VOID(run_with_id("DELETE FROM chunks WHERE document_id = ?1 AND is_summary = 1"));
    TRY_VOID(run_with_id("DELETE FROM facts WHERE document_id = ?1"));
    TRY_VOID(run_with_id("DELETE FROM tags WHERE document_id = ?1"));
    {
      // An answer without a title binds 0 to ?2, which keeps the title the document already has.
      auto stmt = TRY(conn.cached(
          "UPDATE documents SET title = CASE WHEN ?2 THEN ?3 ELSE title END, doc_type = ?4, summary = ?5, "
          "produced_by_model = ?6, enriched_at_ms = ?7 WHERE id = ?1"));
      TRY_VOID(stmt.bind(1, document_id));
      TRY_VOID(stmt.bind(2, int64_t{record.title.has_value() ? 1 : 0}));
      TRY_VOID(stmt.bind(3, record.title));
      TRY_VOID(stmt.bind(4, std::string_view(record.doc_type)));
      TRY_VOID(stmt.bind(5, std::string_view(record.summary)));
      TRY_VOID(stmt.bind(6, producer));
      TRY_VOID(stmt.bind(7, enriched_at_ms));
      TRY_VOID(stmt.run());
    }
    {
      auto stmt = TRY(conn.cached(
          "INSERT INTO facts (document_id, key, value, value_norm, kind, page) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
      for (const auto& fact : record.facts) {
        TRY_VOID(stmt.reset());
        TRY_VOID(stmt.bind(1, document_id));
        TRY_VOID(stmt.bind(2, std::string_view(fact.key)));
        TRY_VOID(stmt.bind(3, std::string_view(fact.value)));
        TRY_VOID(stmt.bind(4, normalize_value(fact.kind, fact.value)));
        TRY_VOID(stmt.bind(5, std::string_view(fact.kind)));
        TRY_VOID(stmt.bind(6, fact.page));
        TRY_VOID(stmt.run());
      }
    }
    {
      auto stmt = TRY(conn.cached("INSERT INTO tags (document_id, tag) VALUES (?1, ?2) ON CONFLICT DO NOTHING"));
      for (const auto& raw : record.tags) {
        // " Invoice" and "invoice" both become "invoice"; the second insert then meets the primary
        // key and does nothing.
        std::string tag = text::to_lower(text::trim(raw));
        if (tag.empty()) continue;
        TRY_VOID(stmt.reset());
        TRY_VOID(stmt.bind(1, document_id));
        TRY_VOID(stmt.bind(2, std::string_view(tag)));
        TRY_VOID(stmt.run());
      }
    }
    std::string_view summary = text::trim(record.summary);
    // A blank summary gets no chunk. Otherwise seq -1 sorts it before chunks numbered from 0, and
    // the full-text row takes the chunk's id as its rowid, which is how later deletes find it.
    if (!summary.empty()) {
      auto stmt = TRY(conn.cached(
          "INSERT INTO chunks (document_id, seq, is_summary, page_start, page_end, text, content_hash) "
          "VALUES (?1, -1, 1, NULL, NULL, ?2, ?3)"));
      TRY_VOID(stmt.bind(1, document_id));
      TRY_VOID(stmt.bind(2, summary));
      TRY_VOID(stmt.bind(3, std::string_view(chunk::content_hash(summary))));
      TRY_VOID(stmt.run());
      int64_t chunk_id = conn.last_insert_rowid();
      auto fts = TRY(conn.cached("INSERT INTO chunks_fts (rowid, text) VALUES (?1, ?2)"));
      TRY_VOID(fts.bind(1, chunk_id));
      TRY_VOID(fts.bind(2, summary));
      TRY_VOID(fts.run());
    }
    return {};
  });
}

// Returns pairs of hash and text. Chunks with equal hashes form one group, so text shared by three
// documents is embedded once.
IndexResult<std::vector<std::pair<std::string, std::string>>> IndexDb::missing_embeddings() {
  auto stmt = TRY(impl_->conn.cached(
      "SELECT c.content_hash, MIN(c.text) FROM chunks c "
      "WHERE NOT EXISTS (SELECT 1 FROM embeddings e WHERE e.chunk_hash = c.content_hash) GROUP BY c.content_hash"));
  std::vector<std::pair<std::string, std::string>> out;
  while (TRY(stmt.step())) out.emplace_back(stmt.text(0), stmt.text(1));
  return out;
}

// One transaction for the whole list: if one vector fails, none of the list is kept. A hash
// already stored gets the new model and vector.
IndexResult<void> IndexDb::store_embeddings(std::string_view embedder_id,
                                            const std::vector<std::pair<std::string, std::vector<float>>>& vectors) {
  auto& conn = impl_->conn;
  impl_->touched();
  return write_transaction(conn, [&]() -> IndexResult<void> {
    auto stmt = TRY(conn.cached(
        "INSERT INTO embeddings (chunk_hash, model, vector) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(chunk_hash) DO UPDATE SET model = excluded.model, vector = excluded.vector"));
    for (const auto& [hash, vector] : vectors) {
      TRY_VOID(stmt.reset());
      TRY_VOID(stmt.bind(1, std::string_view(hash)));
      TRY_VOID(stmt.bind(2, embedder_id));
      TRY_VOID(stmt.bind_blob(3, vector_to_blob(vector)));
      TRY_VOID(stmt.run());
    }
    return {};
  });
}

IndexResult<std::optional<std::string>> IndexDb::embedding_model() { return meta_get("embedding_model"); }

// Returns true only when stored vectors were dropped. With "a" stored, asking for "b" empties the
// table and returns true; asking for "b" again returns false.
IndexResult<bool> IndexDb::ensure_embedding_model(std::string_view embedder_id) {
  auto& conn = impl_->conn;
  auto stored = TRY(meta_get("embedding_model"));
  auto set_model = [&]() -> IndexResult<void> {
    auto stmt = TRY(conn.cached(
        "INSERT INTO meta (key, value) VALUES ('embedding_model', ?1) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
    TRY_VOID(stmt.bind(1, embedder_id));
    TRY_VOID(stmt.run());
    return {};
  };
  if (!stored) {
    TRY_VOID(set_model());
    return false;
  }
  if (*stored == embedder_id) return false;
  impl_->touched();
  // Deleting the vectors and renaming the model succeed or fail together, so the old vectors are
  // never left under the new name.
  TRY_VOID(write_transaction(conn, [&]() -> IndexResult<void> {
    TRY_VOID(conn.exec("DELETE FROM embeddings"));
    return set_model();
  }));
  return true;
}

// A vector stays as long as one chunk anywhere has its hash. Returns the number of vectors
// deleted.
IndexResult<uint64_t> IndexDb::prune_orphan_embeddings() {
  auto& conn = impl_->conn;
  impl_->touched();
  auto stmt = TRY(conn.cached(
      "DELETE FROM embeddings WHERE NOT EXISTS (SELECT 1 FROM chunks c WHERE c.content_hash = embeddings.chunk_hash)"));
  TRY_VOID(stmt.run());
  return static_cast<uint64_t>(conn.changes());
}

}  // namespace quarry
