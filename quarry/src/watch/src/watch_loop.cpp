// The watch loop: a pass at start, then one after each settled burst of changes and one after
// every quiet periodic interval.

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "change_queue.h"
#include "common/lazy_log.h"
#include "common/log.h"
#include "quarry/pace/pause.h"
#include "quarry/paths/paths.h"
#include "quarry/watch/watch.h"
#include "tree_watcher.h"

namespace quarry {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = "quarry::watch";
constexpr milliseconds kMinDebounce{100};
constexpr milliseconds kMinute{60'000};
// Beyond this a deadline could overflow the clock; nobody means a longer wait.
constexpr milliseconds kLongestWait{30LL * 24 * 3600 * 1000};
// Without a watch on the pause file's folder, a wait for the pause to end looks again this often.
constexpr milliseconds kPausePoll{5000};

fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(path, ec);
  return ec ? path : canonical;
}

std::optional<fs::path> canonical_if(const Result<fs::path>& path) {
  if (!path.ok()) return std::nullopt;
  return canonical_or_same(*path);
}

}  // namespace

WatchTimings watch_timings(const Config& config) {
  WatchTimings t;
  t.debounce = std::clamp(milliseconds(static_cast<int64_t>(std::min<uint64_t>(config.watch.debounce_ms,
                                                                                 kLongestWait.count()))),
                          kMinDebounce, kLongestWait);
  t.periodic = std::clamp(kMinute * static_cast<int64_t>(config.watch.full_scan_interval_minutes), kMinute, kLongestWait);
  return t;
}

milliseconds WatchTimings::periodic_for(bool every_folder_watched) const {
  return every_folder_watched ? periodic : std::min(periodic, kMinute);
}

std::string duration_text(milliseconds duration) {
  const int64_t ms = duration.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(ms % 1000));
    std::string f = fraction;
    while (f.back() == '0') f.pop_back();
    text += f;
  }
  return text + "s";
}

struct WatchLoop::State {
  Config config;
  WatchLoopOptions options;
  watch::ChangeQueue queue;
  EnrichBackoff backoff;
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> passes{0};
};

WatchLoop::WatchLoop(Config config, WatchLoopOptions options) : state_(std::make_unique<State>()) {
  state_->config = std::move(config);
  state_->options = std::move(options);
}

WatchLoop::~WatchLoop() = default;

void WatchLoop::stop() {
  state_->stopping.store(true);
  state_->queue.close();
}

uint64_t WatchLoop::passes() const { return state_->passes.load(); }

Result<void> WatchLoop::run() {
  State& s = *state_;
  const Config& config = s.config;
  const fs::path root = TRY(expand_tilde(config.source.root));
  const WatchTimings timings = watch_timings(config);
  common::log(common::LogLevel::Info, kTarget,
              "watching " + root.string() + " (debounce " + duration_text(timings.debounce) + ")");

  // The watch is set up before the first pass, so that what changes during that pass (which
  // may take hours on a new tree) is seen by the pass after it.
  watch::TreeWatchOptions watched;
  watched.root = canonical_or_same(root);
  watched.index_dir = canonical_if(config.index_dir());
  watched.database_file = canonical_if(expand_tilde(config.index.database_path));
  if (auto pause = pause_path(config)) watched.pause_file = canonical_or_same(*pause);
  auto watcher = TRY(watch::TreeWatcher::start(watched, s.queue));

  PassHooks hooks = s.options.hooks;
  hooks.wait_paused = [&](milliseconds left) {
    const milliseconds wait = watcher->pause_watched() ? std::min(left, kLongestWait) : std::min(left, kPausePoll);
    switch (s.queue.wait_change_or_pause(Clock::now() + wait)) {
      case watch::Wake::Change:
        return watch::settle(s.queue, timings.debounce) == watch::Wake::Closed ? AfterPauseWait::EndPass
                                                                                 : AfterPauseWait::NextCycle;
      case watch::Wake::Closed: return AfterPauseWait::EndPass;
      case watch::Wake::Pause:
      case watch::Wake::Timeout: return AfterPauseWait::KeepWaiting;
    }
    return AfterPauseWait::KeepWaiting;
  };
  // New files are never kept waiting by the model: a change (or the end of the watch) ends an
  // enrichment batch at once, a request in flight included.
  hooks.llm_limits.interrupted = [&] { return s.stopping.load() || s.queue.change_waiting(); };
  hooks.backoff = &s.backoff;
  std::optional<Clock::time_point> enrich_again;
  auto pass = [&] {
    enrich_again = drain(config, hooks).enrich_again;
    s.passes.fetch_add(1);
  };
  auto closed = [&]() -> Result<void> {
    if (s.stopping.load()) return {};
    return common::fail(Error("watcher stopped unexpectedly"));
  };

  pass();
  for (;;) {
    WatchTimings effective = timings;
    if (s.options.periodic) effective.periodic = *s.options.periodic;
    const milliseconds periodic = effective.periodic_for(watcher->complete());
    const Clock::time_point periodic_at = Clock::now() + periodic;
    const Clock::time_point deadline = enrich_again ? std::min(*enrich_again, periodic_at) : periodic_at;
    switch (s.queue.wait_change(deadline)) {
      case watch::Wake::Timeout:
        COMMON_LOG(common::LogLevel::Debug, kTarget,
                   deadline < periodic_at ? "enrichment goes on" : "periodic reconciliation pass");
        pass();
        continue;
      case watch::Wake::Closed: return closed();
      case watch::Wake::Change:
      case watch::Wake::Pause: break;
    }
    if (watch::settle(s.queue, timings.debounce) == watch::Wake::Closed) return closed();
    COMMON_LOG(common::LogLevel::Debug, kTarget, "change events settled; running a pass");
    pass();
  }
}

Result<void> run_watch(const Config& config) { return WatchLoop(config).run(); }

}  // namespace quarry
