#pragma once
// A recursive inotify watch of the source root: one watch per folder, added as folders appear
// and moved along when they are renamed. An event thread reads the events and puts one message
// per relevant event into the change queue; the pause file's folder is watched beside it so
// that a wait for the pause to end wakes when the file is touched or removed.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "change_queue.h"
#include "common/fd.h"
#include "quarry/core/error.h"

namespace quarry::watch {

struct TreeWatchOptions {
  std::filesystem::path root;
  // quarry's own folder (index, pause file, helper, models): its files are never the user's
  // documents, and writing the index must not look like a change.
  std::optional<std::filesystem::path> index_dir;
  std::optional<std::filesystem::path> database_file;
  std::optional<std::filesystem::path> pause_file;
  // Folders beyond this many fail as when the system's watch limit is used up; 0: only the
  // system's limit (tests set it).
  size_t max_watches = 0;
};

class TreeWatcher {
 public:
  // Watches the root and every folder below it; fails when inotify cannot be set up or the
  // root cannot be watched. Running out of inotify watches is not a failure: it is reported
  // once and the watcher counts as incomplete.
  static Result<std::unique_ptr<TreeWatcher>> start(const TreeWatchOptions& options, ChangeQueue& queue);
  ~TreeWatcher();
  TreeWatcher(const TreeWatcher&) = delete;
  TreeWatcher& operator=(const TreeWatcher&) = delete;

  // False once some folder went unwatched for lack of inotify watches: changes there are only
  // seen by a pass that runs for another reason.
  bool complete() const { return !limit_reached_.load(); }
  // Whether the pause file's folder is watched (it may not exist yet).
  bool pause_watched() const { return pause_watched_.load(); }

  struct State;

 private:
  TreeWatcher() = default;
  void run();

  std::unique_ptr<State> state_;
  common::UniqueFd stop_fd_;
  std::atomic<bool> limit_reached_{false};
  std::atomic<bool> pause_watched_{false};
  std::thread thread_;
};

// The text logged once when inotify runs out of watches, with the current limit.
std::string watch_limit_message(const std::string& limit);

}  // namespace quarry::watch
