#pragma once
// One planned file in two halves: prepare reads it (open below the root, extract, hash,
// chunk) and touches no index, so many files can be prepared at once on several threads;
// store writes the outcome to the index on the index's thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quarry/chunk/chunker.h"
#include "quarry/config/config.h"
#include "quarry/extract/extract.h"
#include "quarry/index/index_db.h"
#include "quarry/scan/open_below.h"
#include "quarry/scan/scan.h"

namespace quarry::ingest {

struct Prepared {
  FileStatus status = FileStatus::Error;
  std::optional<std::string> error;  // with status Error or Pending: why, as stored
  bool report_error = true;          // false when the file failed the same way last time
  int64_t size = 0;                  // of the file as read (the scan's values when not read)
  int64_t mtime_ms = 0;
  std::string digest;
  std::optional<std::string> title;
  int64_t page_count = 0;
  std::vector<chunk::ChunkPiece> chunks;
  // The text stops at the readers' cap, after this many bytes; none when it is whole.
  std::optional<int64_t> text_cut_at;
};

// `root_fd` is the source root opened with open_root.
Prepared prepare(int root_fd, const std::filesystem::path& root, const Config& config, const ScannedFile& file,
                 const ExtractionTools& tools);

// The same for a file already opened with open_below.
Prepared prepare_opened(OpenedFile opened, const Config& config, const ScannedFile& file,
                        const ExtractionTools& tools);

// Writes a prepared outcome; fails only when the index write fails.
IndexResult<FileStatus> store(IndexDb& db, const ScannedFile& file, const Prepared& prepared, int64_t now_ms);

}  // namespace quarry::ingest
