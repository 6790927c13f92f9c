#pragma once
// The state behind an IndexDb handle, shared by the files that implement its methods.

#include <cstdint>
#include <filesystem>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/sqlite.h"
#include "keyword_search.h"
#include "quarry/index/index_db.h"
#include "vector_store.h"

namespace quarry {

enum class OpenMode : uint8_t { ReadWrite, ReadOnly, Immutable };

struct IndexDb::Impl {
  std::filesystem::path path;
  OpenMode mode = OpenMode::ReadWrite;
  sqlite::Connection conn;
  VectorStore vectors;
  TokenCounts token_counts;
  // How many full-text rows hold each word searched for since token_counts was loaded: the
  // same state of the index, so the counts stand until it is reloaded.
  std::unordered_map<std::string, int64_t> word_rows;
  // Read-only connections to the same file, so that rowid ranges of a keyword search run
  // side by side; opened on first need.
  std::vector<std::unique_ptr<sqlite::Connection>> readers;
  // Bumped by every write of this handle that can change chunks or vectors; together with
  // SQLite's data_version (which moves on other connections' commits) it tells when the
  // in-memory vectors are stale.
  uint64_t write_generation = 0;

  void touched() { ++write_generation; }
  // SQLite's counter that moves when another connection commits.
  IndexResult<int64_t> data_version();
  // Connection i of a search split into ranges: 0 is the handle's own, the others readers.
  IndexResult<sqlite::Connection*> range_connection(size_t i);
};

// Runs body as one write: inside a batch already open it runs in a savepoint, so that its
// failure undoes its own writes and nothing of the batch before it.
template <class F>
auto write_transaction(sqlite::Connection& conn, F&& body) -> decltype(body()) {
  return sqlite::nested_transaction(conn, std::forward<F>(body), "quarry_write");
}

// Opens a connection with quarry's settings and search functions; failures name the file.
IndexResult<sqlite::Connection> open_connection(const std::filesystem::path& path, OpenMode mode);

// The eleven columns of the document selection, joined documents d and files f.
inline constexpr const char* kDocumentSelect =
    "SELECT d.id, f.rel_path, f.kind, d.title, d.doc_type, d.summary, d.page_count, f.size, f.mtime_ms, "
    "f.indexed_at_ms, (SELECT COUNT(*) FROM chunks c WHERE c.document_id = d.id) "
    "FROM documents d JOIN files f ON f.id = d.file_id";

DocumentInfo document_from_row(const sqlite::Statement& row);

}  // namespace quarry
