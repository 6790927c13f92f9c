/*
 * Turns inotify events below the source root into messages on a ChangeQueue, from a thread of its
 * own. start() sets up the watches before that thread runs; afterwards run() alone reads events,
 * passes them to State::handle and lets housekeeping do what needs time: dropping folders that
 * moved away, and watching a returned root or the pause file's folder. The map from watch
 * descriptor to path must follow renames, since an event carries only the descriptor and a name.
 * If reading fails the queue is closed; a requested stop leaves it open.
 */
#include "tree_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <unordered_map>
#include <vector>

#include "common/log.h"
#include "quarry/core/os_error.h"

namespace quarry::watch {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = "quarry::watch";
// IN_CLOSE_WRITE reports a file when its writer closes it, not at every write. IN_ONLYDIR and
// IN_DONT_FOLLOW make the call fail for anything but a real folder, symbolic links included.
constexpr uint32_t kTreeMask = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                               IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
// Added to whatever the folder already has, should it also be part of the tree.
constexpr uint32_t kPauseMask =
    IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_MASK_ADD;
// A folder renamed away is unwatched once its move has found no destination in the tree.
constexpr auto kMoveGrace = std::chrono::seconds(1);
constexpr auto kRetryEvery = std::chrono::seconds(5);

// Compares text, so both paths must be spelled the same way. The slash test keeps /a/bc from
// counting as inside /a/b.
bool inside(const fs::path& path, const fs::path& folder) {
  const auto& p = path.native();
  const auto& f = folder.native();
  return p == f || (p.size() > f.size() && p.starts_with(f) && p[f.size()] == '/');
}

std::string read_watch_limit() {
  std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
  std::string value;
  if (!(in >> value)) value = "unknown";
  return value;
}

}  // namespace

// The pass every minute promised here is the work of WatchTimings::periodic_for; the two must
// change together.
std::string watch_limit_message(const std::string& limit) {
  return "the inotify watch limit is used up (fs.inotify.max_user_watches = " + limit +
         "), so some folders are not watched. Raise it, for example with `sudo sysctl "
         "fs.inotify.max_user_watches=524288`, and keep it by adding the line fs.inotify.max_user_watches=524288 to a "
         "file in /etc/sysctl.d/; until then a full pass runs every minute so that changes in unwatched folders "
         "are still picked up";
}

struct TreeWatcher::State {
  // One folder can have both roles, because inotify gives the same descriptor for the same folder.
  // The flags say which events matter and whether the watch may be removed.
  struct Watch {
    fs::path dir;
    bool tree = false;
    bool pause_dir = false;
  };

  TreeWatchOptions options;
  ChangeQueue* queue = nullptr;
  TreeWatcher* owner = nullptr;
  common::UniqueFd fd;
  std::unordered_map<int, Watch> watches;
  int root_wd = -1;
  std::map<uint32_t, std::pair<fs::path, Clock::time_point>> moved_away;  // by rename cookie
  Clock::time_point last_retry{};

  bool skipped(const fs::path& dir) const {
    if (dir == options.root) return false;
    if (dir.filename().native().starts_with('.')) return true;  // the scan never looks there
    return options.index_dir && dir == *options.index_dir;
  }

  // Matches by prefix, so for a database index.db it also covers index.db-wal. Without it the
  // writes of a pass would call for the next pass.
  bool own_file(const fs::path& dir, const std::string& name) const {
    const auto& db = options.database_file;
    return db && dir == db->parent_path() && name.starts_with(db->filename().native());
  }

  // False when the watch could not be added; running out of watches is reported once.
  bool add_watch(const fs::path& dir, uint32_t mask, bool tree) {
    const bool at_cap = tree && options.max_watches != 0 && watches.size() >= options.max_watches;
    // The configured cap sets the errno the kernel gives when watches run out, so both take the
    // same path below.
    const int wd = at_cap ? (errno = ENOSPC, -1) : ::inotify_add_watch(fd.get(), dir.c_str(), mask);
    if (wd < 0) {
      if (errno == ENOSPC && tree && !owner->limit_reached_.exchange(true))
        common::log(common::LogLevel::Warn, kTarget, watch_limit_message(read_watch_limit()));
      return false;
    }
    // May be an existing entry: a renamed folder gets its new path here, and a second role is
    // added to the first.
    Watch& w = watches[wd];
    w.dir = dir;
    if (tree) w.tree = true;
    else w.pause_dir = true;
    if (tree && dir == options.root) root_wd = wd;
    return true;
  }

  // The folder and every folder below it. Folders already watched keep their watch and learn
  // their new path, which is how a renamed folder is followed.
  void add_tree(const fs::path& top) {
    std::vector<fs::path> stack{top};
    while (!stack.empty()) {
      fs::path dir = std::move(stack.back());
      stack.pop_back();
      // The watch comes before the listing, so a folder created in between is either listed or
      // reported by an event. The other way round it could be missed.
      if (skipped(dir) || !add_watch(dir, kTreeMask, true)) {
        if (owner->limit_reached_.load()) return;
        continue;
      }
      std::error_code ec;
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        // symlink_status does not follow links, so a link to a folder is not descended into and
        // cannot lead the walk in a circle.
        if (it->symlink_status(type_ec).type() == fs::file_type::directory) stack.push_back(it->path());
      }
    }
  }

  void add_pause_dir() {
    if (options.pause_file && !owner->pause_watched_.load() &&
        add_watch(options.pause_file->parent_path(), kPauseMask, false))
      owner->pause_watched_.store(true);
  }

  void unwatch_below(const fs::path& dir) {
    for (auto it = watches.begin(); it != watches.end();) {
      // A folder that also holds the pause file keeps its watch.
      if (it->second.tree && !it->second.pause_dir && inside(it->second.dir, dir)) {
        ::inotify_rm_watch(fd.get(), it->first);
        it = watches.erase(it);
      } else {
        ++it;
      }
    }
  }

  void handle(const inotify_event& e) {
    // Tested first because an overflow event belongs to no watch and would be dropped by the
    // lookup below.
    if (e.mask & IN_Q_OVERFLOW) {
      add_tree(options.root);  // folders made meanwhile may have gone unseen
      queue->push_change();
      return;
    }
    auto it = watches.find(e.wd);
    if (it == watches.end()) return;
    // A copy, since the entry may be erased or given a new path before this function is done.
    const Watch w = it->second;
    // The kernel has dropped this watch, for example because the folder was deleted. Clearing the
    // flag or root_wd makes housekeeping try to watch it again.
    if (e.mask & IN_IGNORED) {
      watches.erase(it);
      if (w.pause_dir) owner->pause_watched_.store(false);
      if (e.wd == root_wd) {
        root_wd = -1;
        queue->push_change();
      }
      return;
    }
    const std::string name = e.len != 0 ? std::string(e.name) : std::string();
    // Returns before the change message, so a pause file inside the tree does not start a pass.
    if (w.pause_dir && options.pause_file && name == options.pause_file->filename().native()) {
      queue->push_pause();
      return;
    }
    if (!w.tree) return;
    if (e.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      // For other folders the parent's watch reports the same event with a name.
      if (e.wd != root_wd) return;
      // The root was renamed away (mv R R.bak): the watches follow the old folder, so they go,
      // and housekeeping watches the root again once a folder of that name is back.
      if (e.mask & IN_MOVE_SELF) {
        unwatch_below(options.root);
        moved_away.clear();
        root_wd = -1;
      }
      queue->push_change();
      return;
    }
    if (name.empty() || name.starts_with('.') || own_file(w.dir, name)) return;
    const fs::path path = w.dir / name;
    if (e.mask & IN_ISDIR) {
      // For `mv a b` within the tree, the first event stores a under its cookie, and the second,
      // with the same cookie, removes it and gives the watches their paths under b. Without a
      // second event the entry stays until housekeeping unwatches a.
      if (e.mask & IN_MOVED_FROM) moved_away[e.cookie] = {path, Clock::now()};
      if (e.mask & (IN_CREATE | IN_MOVED_TO)) {
        if (e.mask & IN_MOVED_TO) moved_away.erase(e.cookie);
        add_tree(path);
      }
      if (skipped(path)) return;
    }
    queue->push_change();
  }

  void housekeeping() {
    const auto now = Clock::now();
    for (auto it = moved_away.begin(); it != moved_away.end();) {
      if (now - it->second.second < kMoveGrace) {
        ++it;
        continue;
      }
      unwatch_below(it->second.first);
      it = moved_away.erase(it);
    }
    // Limits the attempts below to one every 5 s, however often events wake the thread.
    if (now - last_retry < kRetryEvery) return;
    last_retry = now;
    if (root_wd < 0) {
      add_tree(options.root);
      // Files may have changed while the root was unwatched, so its return counts as a change.
      if (root_wd >= 0) queue->push_change();
    }
    add_pause_dir();
  }

  // Decides whether run() polls with a timeout: housekeeping runs only after poll returns, and no
  // event may come to wake it.
  bool waiting_for_something() const {
    return !moved_away.empty() || root_wd < 0 || (options.pause_file && !owner->pause_watched_.load());
  }
};

Result<std::unique_ptr<TreeWatcher>> TreeWatcher::start(const TreeWatchOptions& options, ChangeQueue& queue) {
  std::unique_ptr<TreeWatcher> watcher(new TreeWatcher());
  auto state = std::make_unique<State>();
  state->options = options;
  state->queue = &queue;
  state->owner = watcher.get();
  state->fd.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!state->fd) return common::fail(Error(os_error_text(errno)).context("could not create the filesystem watcher"));
  watcher->stop_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!watcher->stop_fd_)
    return common::fail(Error(os_error_text(errno)).context("could not create the filesystem watcher"));

  // Tried here first because add_tree reports no error. Having no watches left is accepted; any
  // other failure ends the start. add_tree then gets the same descriptor and records it.
  const int root_wd = ::inotify_add_watch(state->fd.get(), options.root.c_str(), kTreeMask);
  if (root_wd < 0 && errno != ENOSPC)
    return common::fail(Error(os_error_text(errno)).context("could not watch " + options.root.string()));
  state->add_tree(options.root);
  state->add_pause_dir();
  state->last_retry = Clock::now();
  // The state must be in place before the thread starts, as run() uses it at once.
  watcher->state_ = std::move(state);
  watcher->thread_ = std::thread([w = watcher.get()] { w->run(); });
  return watcher;
}

TreeWatcher::~TreeWatcher() {
  // Not joinable when start() failed before creating the thread.
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(stop_fd_.get(), &one, sizeof one);
    thread_.join();
  }
}

void TreeWatcher::run() {
  State& s = *state_;
  // Aligned because the bytes are read as inotify_event structures.
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    pollfd fds[2] = {{s.fd.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
    const int timeout_ms = s.waiting_for_something() ? 1000 : -1;
    const int ready = ::poll(fds, 2, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) return;  // asked to stop: the queue stays open
    if (fds[0].revents & POLLIN) {
      bool failed = false;
      for (;;) {
        const ssize_t n = ::read(s.fd.get(), buffer, sizeof buffer);
        if (n < 0) {
          // EAGAIN means that the events are used up. After EINTR the next poll finds whatever is
          // left.
          failed = errno != EAGAIN && errno != EINTR;
          break;
        }
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          s.handle(*event);
          // Events vary in length: `len` counts the name with its padding and is 0 without a name.
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
      if (failed) break;
    } else if (fds[0].revents != 0) {
      break;
    }
    s.housekeeping();
  }
  common::log(common::LogLevel::Error, kTarget, "the filesystem watcher stopped reading events");
  // Wakes the watch loop with Closed, which would otherwise wait for changes that nobody reports
  // any more.
  s.queue->close();
}

}  // namespace quarry::watch
