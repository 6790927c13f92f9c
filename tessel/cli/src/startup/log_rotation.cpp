/*
 * Keeps the log files of one folder under a size cap by deleting the oldest first. rotate_logs()
 * collects the regular *.jsonl files and their total size, sorts them by modification time and
 * removes files until the excess is gone. It reports dropped and failed files to the caller.
 */
#include "tessel/cli/startup/log_rotation.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

namespace tessel::startup {
namespace {

struct Candidate {
  std::filesystem::path path;
  uint64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
};

}  // namespace

// Saturates instead of wrapping: an overflowing product would become a small cap and delete far
// too much.
uint64_t log_cap_bytes(uint64_t cap_mb) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  return cap_mb > kMax / kLogCapUnitBytes ? kMax : cap_mb * kLogCapUnitBytes;
}

// "a.jsonl" matches; ".jsonl" is a bare hidden name and does not, nor does "a.jsonl.gz". Case
// matters.
bool has_log_extension(const std::filesystem::path& name) {
  const std::string text = name.filename().string();
  const size_t dot = text.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return text.compare(dot + 1, std::string::npos, "jsonl") == 0;
}

std::error_code remove_file(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return ec;
}

TrimOutcome rotate_logs(const std::filesystem::path& folder, uint64_t cap_mb, const RemoveFile& remove) {
  TrimOutcome outcome;
  // Zero means no limit, not an empty folder.
  if (cap_mb == 0) return outcome;
  const uint64_t cap = log_cap_bytes(cap_mb);

  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return outcome;
  std::vector<Candidate> candidates;
  uint64_t total = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path& path = it->path();
    if (!has_log_extension(path)) continue;
    struct stat st {};
    // Not following a symbolic link: a link named *.jsonl is no candidate.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    Candidate c{path, static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    // A time before the epoch cannot be read as seconds since it: it counts as the epoch.
    if (c.mtime_sec < 0) c.mtime_sec = c.mtime_nsec = 0;
    total = total > std::numeric_limits<uint64_t>::max() - c.size ? std::numeric_limits<uint64_t>::max()
                                                                  : total + c.size;
    candidates.push_back(std::move(c));
  }
  // A total exactly at the cap is left alone.
  if (total <= cap) return outcome;

  uint64_t excess = total - cap;
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.mtime_sec != b.mtime_sec ? a.mtime_sec < b.mtime_sec : a.mtime_nsec < b.mtime_nsec;
  });
  for (const auto& c : candidates) {
    if (excess == 0) break;
    // A failed file does not reduce the excess, so the next oldest is tried in its place.
    if (std::error_code failed = remove(c.path)) {
      outcome.failed.push_back({c.path, failed.message()});
      continue;
    }
    // With an excess of 50 and a file of 60 the result is 0; plain unsigned subtraction would wrap
    // and go on deleting.
    excess = excess > c.size ? excess - c.size : 0;
    outcome.dropped.push_back({c.path, c.size});
  }
  return outcome;
}

}  // namespace tessel::startup
