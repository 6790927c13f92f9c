#pragma once
// Walking the source root into the sorted list of files quarry would index, and comparing
// that list with what the index holds.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarry/config/config.h"
#include "quarry/core/error.h"
#include "quarry/extract/file_kind.h"
#include "quarry/index/records.h"

namespace quarry {

struct ScannedFile {
  std::string rel_path;            // below the root, components joined by "/"
  std::filesystem::path abs_path;  // root joined with the entry's location below it
  uint64_t size = 0;
  int64_t mtime_ms = 0;  // 0 when unreadable or before 1970
  // Files are always local here; kept so that callers which would fetch missing content
  // have one place to look.
  bool evicted = false;
  FileKind kind = FileKind::Text;
  // Set by the plan for an unchanged file stored with status error: its last failure, so
  // that the same failure is not reported again on every pass.
  std::optional<std::string> known_error;
};

// Walks the root without following symbolic links, skipping hidden names, excluded paths,
// unconfigured extensions and files over source.max_file_mb. Sorted by rel_path (byte order).
// Only a missing or unreadable root and a bad exclusion glob fail the scan; single entries
// that cannot be read are logged and passed over.
Result<std::vector<ScannedFile>> scan_tree(const std::filesystem::path& root, const Config& config);

// Modification time in milliseconds since 1970; 0 when it lies before.
int64_t mtime_ms_of(const struct ::stat& st);

// The size limit in bytes of source.max_file_mb; 0 means none (also when it would overflow).
uint64_t max_file_bytes(const Config& config);

struct ScanPlan {
  std::vector<ScannedFile> to_index;  // new and changed first, then retries
  std::vector<std::string> to_remove;
  std::vector<std::string> held_back;  // removals withheld because the scan looks broken
  uint64_t unchanged = 0;
};

namespace scan {

// The path below the root as text: invalid UTF-8 replaced, backslashes turned into "/". A path
// outside the root is used whole.
std::string rel_path(const std::filesystem::path& root, const std::filesystem::path& path);

// Compares the scan with the stored file states.
ScanPlan plan(std::vector<ScannedFile> files, const std::map<std::string, FileState>& stored);

}  // namespace scan
}  // namespace quarry
