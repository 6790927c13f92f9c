#pragma once
// Keeping the logs folder under its size cap: before a run opens its own log file, the oldest
// ".jsonl" files are deleted until the rest fit. Other files (crash files included) are
// neither counted nor deleted, and no file is ever truncated.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace tessel::startup {

inline constexpr uint64_t kLogCapUnitBytes = 1'048'576;

// The cap in bytes, saturating at 2^64 - 1.
uint64_t log_cap_bytes(uint64_t cap_mb);

// Whether a name counts as a log file: the text after its last "." is exactly "jsonl", and
// that "." is not the name's first character.
bool has_log_extension(const std::filesystem::path& name);

struct TrimOutcome {
  struct Dropped {
    std::filesystem::path path;
    uint64_t size = 0;
  };
  struct Failed {
    std::filesystem::path path;
    std::string error;
  };
  std::vector<Dropped> dropped;  // in deletion order
  std::vector<Failed> failed;
};

// Deletes one file; injectable so that a failed deletion can be tested.
using RemoveFile = std::function<std::error_code(const std::filesystem::path&)>;
std::error_code remove_file(const std::filesystem::path& path);

// Lists the folder (one level), and when its log files total more than the cap, deletes the
// oldest by modified time (ties in listing order) until the excess is covered or every file
// was tried. A cap of 0 deletes nothing; a folder that cannot be listed is left alone.
TrimOutcome rotate_logs(const std::filesystem::path& folder, uint64_t cap_mb,
                        const RemoveFile& remove = remove_file);

}  // namespace tessel::startup
