/*
 * Compares a scan with the stored file states and decides what to index, what to remove and what
 * to leave alone. New or changed files and retries are gathered apart, each group is sorted newest
 * first, and the retries are appended last.
 */
#include <algorithm>
#include <unordered_set>

#include "quarry/scan/scan.h"

namespace quarry::scan {
namespace {

void sort_newest_first(std::vector<ScannedFile>& files) {
  std::stable_sort(files.begin(), files.end(), [](const ScannedFile& a, const ScannedFile& b) {
    if (a.mtime_ms != b.mtime_ms) return a.mtime_ms > b.mtime_ms;
    return a.rel_path < b.rel_path;
  });
}

}  // namespace

ScanPlan plan(std::vector<ScannedFile> files, const std::map<std::string, FileState>& stored) {
  ScanPlan out;
  std::unordered_set<std::string> seen;
  seen.reserve(files.size());
  std::vector<ScannedFile> fresh, retries;
  for (auto& file : files) {
    // The first entry for a path wins. The set holds its own copy of the path, so moving `file`
    // later does not disturb the removal check.
    if (!seen.insert(file.rel_path).second) continue;
    auto it = stored.find(file.rel_path);
    if (it == stored.end()) {
      fresh.push_back(std::move(file));
      continue;
    }
    const FileState& state = it->second;
    if (state.size != static_cast<int64_t>(file.size) || state.mtime_ms != file.mtime_ms) {
      fresh.push_back(std::move(file));
    } else if (state.status == "pending" || state.status == "error" || state.status == "evicted") {
      if (state.status == "error" || state.status == "pending") file.known_error = state.error;
      retries.push_back(std::move(file));
    } else {
      ++out.unchanged;
    }
  }
  std::vector<std::string> removals;
  for (const auto& [rel, state] : stored)
    if (!seen.contains(rel)) removals.push_back(rel);
  std::sort(removals.begin(), removals.end());  // std::string compares bytes as unsigned

  const size_t n = removals.size();
  // An empty scan holds back any removals. Otherwise it takes at least ten and more than half: 12
  // of 23 are held (24 > 23), 10 of 20 are not (20 > 20 is false).
  const bool hold = (seen.empty() && !stored.empty()) || (n >= 10 && 2 * n > stored.size());
  (hold ? out.held_back : out.to_remove) = std::move(removals);

  sort_newest_first(fresh);
  sort_newest_first(retries);
  out.to_index = std::move(fresh);
  out.to_index.insert(out.to_index.end(), std::make_move_iterator(retries.begin()),
                      std::make_move_iterator(retries.end()));
  return out;
}

}  // namespace quarry::scan
