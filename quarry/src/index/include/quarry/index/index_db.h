#pragma once
// The SQLite index: files, documents, chunks with their full-text rows, vectors keyed by
// chunk content hash, enrichment facts and tags, and bookkeeping values. One handle serves
// one thread at a time; several processes may open the same file.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarry/chunk/chunker.h"
#include "quarry/index/index_error.h"
#include "quarry/index/records.h"

namespace quarry {

inline constexpr int32_t kIndexSchemaVersion = 1;

class IndexDb {
 public:
  // Opens or creates the database; creates the folder (mode 0700) when it is missing.
  static IndexResult<IndexDb> open(const std::filesystem::path& path);
  // Opens an existing index for reading only; writes nothing, so it works in a read-only
  // folder and on a full disk. Writers on such a handle fail.
  static IndexResult<IndexDb> open_read_only(const std::filesystem::path& path);
  bool read_only() const;

  IndexDb(IndexDb&&) noexcept;
  IndexDb& operator=(IndexDb&&) noexcept;
  ~IndexDb();

  const std::filesystem::path& path() const;

  // --- Batches: many writes in one transaction ---
  // Between begin_batch and commit_batch every writer below runs inside one transaction, each
  // still all-or-nothing on its own (a savepoint); nothing of the batch is visible to others,
  // or survives a crash, before commit_batch.
  IndexResult<void> begin_batch();
  IndexResult<void> commit_batch();
  // Drops what the batch wrote.
  void abandon_batch();
  bool in_batch() const;

  // --- Files (each writer is one transaction) ---
  IndexResult<void> upsert_indexed_file(std::string_view rel_path, std::string_view kind, int64_t size,
                                        int64_t mtime_ms, std::string_view content_sha256,
                                        const std::optional<std::string>& title, std::optional<int64_t> page_count,
                                        const std::vector<chunk::ChunkPiece>& chunks, int64_t indexed_at_ms);
  IndexResult<void> upsert_unextracted_file(std::string_view rel_path, std::string_view kind, int64_t size,
                                            int64_t mtime_ms, FileStatus status,
                                            const std::optional<std::string>& error);
  IndexResult<bool> remove_file(std::string_view rel_path);
  // Whether the indexed text of the file stops short of its end (the readers' cap), and after
  // how many bytes of text; none clears the mark. Call after upsert_indexed_file.
  IndexResult<void> set_text_cut(std::string_view rel_path, std::optional<int64_t> kept_bytes);
  // The bytes of text kept of a document whose text was cut, none when it is whole.
  IndexResult<std::optional<int64_t>> text_cut(int64_t document_id);
  // Indexed files whose text was cut.
  IndexResult<uint64_t> text_cut_count();
  IndexResult<std::map<std::string, FileState>> file_states();

  // --- Meta values ---
  IndexResult<void> set_last_scan_ms(int64_t ms);
  IndexResult<void> set_index_backlog(uint64_t count);
  IndexResult<std::optional<std::string>> meta_get(std::string_view key);
  IndexResult<std::optional<int64_t>> last_scan_ms();
  IndexResult<std::optional<uint64_t>> index_backlog();
  // Files the last pass no longer saw but kept, because so many vanished at once that the scan
  // more likely failed to read the source than the files were deleted (0 when none).
  IndexResult<void> set_held_back_removals(uint64_t count);
  IndexResult<uint64_t> held_back_removals();

  // --- Reads ---
  IndexResult<std::optional<DocumentInfo>> document_by_id(int64_t id);
  IndexResult<std::optional<DocumentInfo>> document_by_path(std::string_view rel_path);
  IndexResult<std::vector<DocumentInfo>> list_documents(const std::optional<std::string>& filter,
                                                        const std::optional<std::string>& doc_type,
                                                        const std::optional<std::string>& tag, uint32_t limit);
  IndexResult<DocumentInfo> with_tags(DocumentInfo doc);
  IndexResult<std::vector<ChunkRow>> document_chunks(int64_t document_id);
  IndexResult<std::optional<std::string>> chunk_text(int64_t chunk_id);
  IndexResult<std::optional<std::vector<ChunkRow>>> chunk_window(int64_t chunk_id, uint32_t before, uint32_t after);
  IndexResult<std::vector<FactRow>> facts_for_document(int64_t document_id);
  IndexResult<std::vector<FactRow>> search_facts(const std::optional<std::string>& key,
                                                 const std::optional<std::string>& kind,
                                                 const std::optional<std::string>& value_contains, uint32_t limit);
  IndexResult<std::vector<std::pair<std::string, uint64_t>>> status_counts();
  // table is one of "files", "chunks", "embeddings"; any other name is refused.
  IndexResult<uint64_t> count(std::string_view table);
  IndexResult<std::vector<std::pair<std::string, std::string>>> error_files(uint32_t limit);
  // Why files wait with status "pending", with how many wait for each reason.
  IndexResult<std::vector<std::pair<std::string, uint64_t>>> pending_reasons();

  // --- Enrichment and vectors ---
  IndexResult<std::vector<DocumentInfo>> documents_needing_enrichment(bool force, uint32_t limit);
  IndexResult<void> apply_enrichment(int64_t document_id, const EnrichmentRecord& record, std::string_view producer,
                                     int64_t enriched_at_ms);
  IndexResult<std::vector<std::pair<std::string, std::string>>> missing_embeddings();
  IndexResult<void> store_embeddings(std::string_view embedder_id,
                                     const std::vector<std::pair<std::string, std::vector<float>>>& vectors);
  // True when the stored vectors were wiped because the embedder changed.
  IndexResult<bool> ensure_embedding_model(std::string_view embedder_id);
  // The embedder whose vectors the index holds, when recorded.
  IndexResult<std::optional<std::string>> embedding_model();
  IndexResult<uint64_t> prune_orphan_embeddings();

  // --- Search ---
  IndexResult<std::vector<SearchHit>> search(std::string_view query, uint32_t limit);
  // Exhaustive cosine scan over every stored vector. With `model`, vectors stored by another
  // embedder are never compared.
  IndexResult<std::vector<SearchHit>> vector_search(const std::vector<float>& query, uint32_t limit,
                                                    std::optional<std::string_view> model = std::nullopt);
  // What search and vector_search give for one query, the two running side by side.
  struct Candidates {
    std::vector<SearchHit> keyword;
    std::vector<SearchHit> vector;
  };
  IndexResult<Candidates> search_both(std::string_view query, uint32_t keyword_limit, const std::vector<float>& vector,
                                      uint32_t vector_limit, std::optional<std::string_view> model);

  struct Impl;

 private:
  explicit IndexDb(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarry
