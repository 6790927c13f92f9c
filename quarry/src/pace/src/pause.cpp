#include "quarry/pace/pause.h"

#include <map>
#include <mutex>

namespace quarry {
namespace {

using FileTime = std::filesystem::file_time_type;

// Future modification times seen so far, per path, with the moment each was first seen.
struct FutureStamps {
  std::mutex mutex;
  std::map<std::filesystem::path, std::pair<FileTime, FileTime>> seen;
};

FutureStamps& future_stamps() {
  static FutureStamps instance;
  return instance;
}

FileTime effective_stamp(const std::filesystem::path& path, FileTime modified, FileTime now) {
  auto& stamps = future_stamps();
  std::lock_guard lock(stamps.mutex);
  auto [it, inserted] = stamps.seen.try_emplace(path, modified, now);
  if (!inserted && it->second.first != modified) it->second = {modified, now};
  return it->second.second;
}

}  // namespace

std::optional<std::filesystem::path> pause_path(const Config& config) {
  auto dir = config.index_dir();
  if (!dir.ok()) return std::nullopt;
  return *dir / "pause";
}

std::chrono::milliseconds pause_time_left(const std::filesystem::path& path, FileTime now) {
  std::error_code ec;
  FileTime modified = std::filesystem::last_write_time(path, ec);  // follows symbolic links
  if (ec) return std::chrono::milliseconds(0);
  if (modified > now) modified = effective_stamp(path, modified, now);
  const auto left = kPauseFreshness - (now - modified);
  if (left <= FileTime::duration::zero()) return std::chrono::milliseconds(0);
  // Rounded up, so that a wait of this long always sees the pause over.
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

bool paused_at(const std::filesystem::path& path, FileTime now) { return pause_time_left(path, now).count() > 0; }

bool paused(const std::filesystem::path& path) { return paused_at(path, FileTime::clock::now()); }

}  // namespace quarry
