/*
 * A count of running requests, two kinds of timer and a ticket number, all guarded by one mutex,
 * decide when the pause file is touched and deleted. begin() touches the file and starts a chain
 * of refresh ticks; the end() that brings the count to 0 schedules a removal, which acts only if
 * its ticket is still the current one.
 */
#include "halyard/library/inference_activity/inference_activity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "quarry/config/config.h"
#include "quarry/pace/pause.h"

namespace halyard {
namespace {

constexpr auto kRefreshEvery = std::chrono::seconds(60);
constexpr auto kIdleBeforeRemoval = std::chrono::seconds(60);
constexpr auto kBusyAfterEnd = std::chrono::seconds(60);

// quarry's configuration as quarry itself would read it; its defaults when the file is missing
// or quarry could not read it either.
quarry::Config quarryConfig(const AppPaths& paths) {
  std::error_code ec;
  if (!std::filesystem::exists(paths.quarryConfig, ec)) return {};
  auto loaded = quarry::config::load(paths.quarryConfig);
  return loaded.ok() ? loaded->config : quarry::Config{};
}

}  // namespace

struct InferenceActivity::State : std::enable_shared_from_this<State> {
  explicit State(Services s) : services(s) {}

  Services services;
  std::mutex mutex;
  int64_t active = 0;
  std::optional<Clock::Duration> lastEnd;
  // Raised by each begin() and by each end() that leaves nothing running, so an older removal can
  // tell it is out of date. With begin 1, end 2, begin 3, the removal holding ticket 2 does
  // nothing.
  int64_t generation = 0;
  std::optional<common::CancelFlag> refresher;
  std::optional<common::CancelFlag> removal;

  std::optional<std::filesystem::path> pauseFile() const {
    return quarry::pause_path(quarryConfig(services.paths));
  }

  void touch() const {
    const auto file = pauseFile();
    if (!file) return;
    std::error_code ec;
    std::filesystem::create_directories(file->parent_path(), ec);
    // Null times mean "now". This fails when the file doesn't exist, and then open() creates it
    // with a current time.
    if (::utimensat(AT_FDCWD, file->c_str(), nullptr, 0) == 0) return;
    const int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) ::close(fd);
  }

  void remove() const {
    if (const auto file = pauseFile()) {
      std::error_code ec;
      std::filesystem::remove(*file, ec);
    }
  }

  // With `mutex` held.
  void scheduleRefresh() {
    std::weak_ptr<State> weak = weak_from_this();
    refresher = services.timers.postAfter(kRefreshEvery, [weak] {
      if (auto self = weak.lock()) self->refreshTick();
    });
  }

  void refreshTick() {
    std::lock_guard lock(mutex);
    // A tick that waited for the mutex while removeIfIdle() ended the chain must not start it
    // again.
    if (!refresher) return;
    // While idle the chain runs on without touching, ready for a request that begins before the
    // removal.
    if (active > 0) touch();
    scheduleRefresh();
  }

  void removeIfIdle(int64_t ticket) {
    std::lock_guard lock(mutex);
    // A request began meanwhile, or a later end() scheduled its own removal.
    if (active != 0 || generation != ticket) return;
    if (refresher) refresher->cancel();
    refresher.reset();
    remove();
  }
};

InferenceActivity::InferenceActivity(Services services) : state_(std::make_shared<State>(services)) {}

InferenceActivity::~InferenceActivity() {
  std::lock_guard lock(state_->mutex);
  if (state_->refresher) state_->refresher->cancel();
  if (state_->removal) state_->removal->cancel();
}

void InferenceActivity::begin() {
  std::lock_guard lock(state_->mutex);
  ++state_->active;
  ++state_->generation;
  state_->touch();
  // A chain left from the last idle minute is reused, so two never run side by side.
  if (!state_->refresher) state_->scheduleRefresh();
}

void InferenceActivity::end() {
  std::lock_guard lock(state_->mutex);
  // Held at 0, since a count of -1 would make the next begin() look idle.
  state_->active = std::max<int64_t>(state_->active - 1, 0);
  if (state_->active > 0) return;
  state_->lastEnd = state_->services.clock.continuousNow();
  const int64_t ticket = ++state_->generation;
  std::weak_ptr<State> weak = state_;
  state_->removal = state_->services.timers.postAfter(kIdleBeforeRemoval, [weak, ticket] {
    if (auto self = weak.lock()) self->removeIfIdle(ticket);
  });
}

bool InferenceActivity::busyRecently() const {
  std::lock_guard lock(state_->mutex);
  if (state_->active > 0) return true;
  // Strictly less, so this turns false at 60 s, just when the removal falls due.
  return state_->lastEnd && state_->services.clock.continuousNow() - *state_->lastEnd < kBusyAfterEnd;
}

std::optional<std::filesystem::path> InferenceActivity::pauseFile() const { return state_->pauseFile(); }

}  // namespace halyard
