#pragma once
// Turning a scan plan into index contents: removals, then each planned file extracted,
// hashed, chunked and stored (or recorded with why it was not), then vectors for every
// stored chunk text that has none. Synchronous, on the caller's thread and index handle.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quarry/config/config.h"
#include "quarry/core/error.h"
#include "quarry/embed/embedder.h"
#include "quarry/extract/extract.h"
#include "quarry/index/index_db.h"
#include "quarry/scan/scan.h"

namespace quarry {

struct IngestReport {
  uint64_t indexed = 0;
  uint64_t pending = 0;
  uint64_t evicted = 0;
  uint64_t errors = 0;
  uint64_t removed = 0;
  uint64_t unchanged = 0;
  uint64_t chunks_embedded = 0;  // filled by the caller from embed_missing
  uint64_t orphans_pruned = 0;   // filled by the caller from prune_orphan_embeddings
  uint64_t refused_removals = 0;
  uint64_t files_to_go = 0;  // left when the pause file became fresh
  uint64_t text_cut = 0;     // indexed in part: more text than the readers' cap
  // Why the pass stopped before its end (a full disk), naming the index and what it needs.
  std::optional<std::string> halted;

  // One line without a line end.
  std::string summary() const;
};

// How a pass gets hold of the outside tools that PDFs, images and media need. Each is asked
// at most once per pass and only when a planned file needs it.
struct ToolLoaders {
  // Installs and probes the OCR helper in the given "bin" folder.
  std::function<Result<std::unique_ptr<OcrSidecar>>(const std::filesystem::path& bin_dir)> ensure_sidecar;
  // Loads the speech model from the given "models" folder.
  std::function<Result<std::shared_ptr<MediaTranscriber>>(const Config& config,
                                                          const std::filesystem::path& models_dir)>
      load_transcriber;
};

// The tools this build has.
const ToolLoaders& default_tool_loaders();

namespace ingest {

// Told after each group of files: how many of the planned files are done, of how many.
using Progress = std::function<void(uint64_t done, uint64_t total)>;

// Carries the plan out. Files are read and extracted on several threads and written in
// batches of many files per transaction, each file still all-or-nothing. Failures of single
// files are logged and counted, never returned; a failure repeated on an unchanged file is
// logged only at debug level, and a closing line counts the files that could not be
// extracted. With a pause file, the pass stops before the next file whenever that file is
// fresh. A full disk stops the pass (report.halted).
IngestReport ingest(IndexDb& db, const Config& config, ScanPlan plan, int64_t now_ms,
                    const std::optional<std::filesystem::path>& pause_file,
                    const ToolLoaders& loaders = default_tool_loaders(), const Progress& progress = {});

}  // namespace ingest

// Opens (below the source root, never through a link), extracts, hashes, chunks and stores one
// file; returns the status stored for it. Fails only when the index write fails.
IndexResult<FileStatus> ingest_one(IndexDb& db, const Config& config, const ScannedFile& file,
                                   const ExtractionTools& tools, int64_t now_ms);

// Stores a file whose content is not local with status evicted.
IndexResult<FileStatus> mark_evicted(IndexDb& db, const ScannedFile& file);

// Vectors for every distinct stored chunk text that has none, 256 texts per embedder call,
// each group stored as it arrives. Returns how many were stored.
Result<uint64_t> embed_missing(IndexDb& db, Embedder& embedder);

// Re-extracts, re-chunks and re-embeds one file given by its path below the source root.
// The file must pass the scan's own rules (inside the root, no hidden component, not
// excluded, within the size limit, no symbolic link on the way); anything else is refused
// unread.
Result<std::string> reindex_path(IndexDb& db, const Config& config, std::string_view rel_path,
                                 const ToolLoaders& loaders = default_tool_loaders());

// Milliseconds since 1970 (UTC) now.
int64_t now_unix_ms();

}  // namespace quarry
