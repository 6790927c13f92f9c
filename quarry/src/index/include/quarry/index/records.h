#pragma once
// Records the index stores and returns.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarry/core/error.h"

namespace quarry {

enum class FileStatus : uint8_t { Pending, Indexed, Error, Evicted };

// The stored text of a status: "pending", "indexed", "error", "evicted".
std::string_view file_status_text(FileStatus status);

// The stored state of one files row.
struct FileState {
  int64_t id = 0;
  int64_t size = 0;
  int64_t mtime_ms = 0;
  std::optional<std::string> content_sha256;
  std::string status;
  std::optional<std::string> error;  // the last failure, with status "error"
  bool operator==(const FileState&) const = default;
};

// One document with its file data.
struct DocumentInfo {
  int64_t id = 0;
  std::string rel_path;
  std::string kind;
  std::optional<std::string> title;
  std::optional<std::string> doc_type;
  std::optional<std::string> summary;
  std::optional<int64_t> page_count;
  int64_t size = 0;
  int64_t mtime_ms = 0;
  std::optional<int64_t> indexed_at_ms;
  int64_t chunk_count = 0;        // the summary chunk included
  std::vector<std::string> tags;  // ascending; empty until filled
};

struct ChunkRow {
  int64_t id = 0;
  int64_t document_id = 0;
  int64_t seq = 0;
  bool is_summary = false;
  std::optional<int64_t> page_start;
  std::optional<int64_t> page_end;
  std::string text;
};

// One fact with the path of its file.
struct FactRow {
  std::string rel_path;
  int64_t document_id = 0;
  std::string key;
  std::string value;
  std::string kind;
  std::optional<int64_t> page;
};

struct FactRecord {
  std::string key;
  std::string value;
  std::string kind;
  std::optional<int64_t> page;
};

// What one enrichment stores for one document.
struct EnrichmentRecord {
  std::string doc_type;
  std::string summary;
  std::vector<FactRecord> facts;
  std::vector<std::string> tags;
  std::optional<std::string> title;
};

// One hit of keyword, vector or hybrid search.
struct SearchHit {
  int64_t chunk_id = 0;
  int64_t document_id = 0;
  std::string rel_path;
  std::optional<std::string> title;
  std::optional<std::string> doc_type;
  int64_t seq = 0;
  bool is_summary = false;
  std::string snippet;         // keyword: highlighted fragment; vector: shortened chunk text
  std::optional<float> score;  // cosine similarity of vector hits only
};

// Canonical form of a fact value: "date" gives YYYY-MM-DD, "amount" a plain decimal number;
// none for other kinds and for values that do not read.
std::optional<std::string> normalize_value(std::string_view kind, std::string_view value);

// Bounds on what one search takes on; longer queries are refused by the search callers. A
// word repeated in a query adds nothing to the matches but work, so repeats are dropped.
inline constexpr size_t kMaxQueryChars = 2000;
inline constexpr size_t kMaxQueryWords = 64;

// Whether a search query is within the bounds above; the failure says which and by how much.
Result<void> check_query(std::string_view query);

// User text as an FTS5 query: every word a quoted phrase, so nothing typed is an operator;
// repeated words (ignoring ASCII case) are dropped and at most kMaxQueryWords are kept.
std::string sanitize_fts_query(std::string_view query);

// At most 200 characters, with "…" appended when shortened.
std::string truncate_snippet(std::string_view text);

}  // namespace quarry
