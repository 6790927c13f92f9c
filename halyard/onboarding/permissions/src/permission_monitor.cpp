#include "halyard/onboarding/permissions/permission_monitor.h"

#include <string>
#include <system_error>
#include <vector>

#include "common/child_process.h"
#include "halyard/base/engine_config/engine_toml.h"
#include "halyard/base/foundation/log.h"
#include "halyard/base/settings/app_files.h"

namespace halyard {
namespace {

constexpr std::string_view kHead = "/usr/bin/head";

}  // namespace

std::string_view accessName(MessagesAccess access) {
  switch (access) {
    case MessagesAccess::unknown:
      return "unknown";
    case MessagesAccess::granted:
      return "granted";
    case MessagesAccess::blocked:
      return "blocked";
  }
  return "unknown";
}

PermissionMonitor::PermissionMonitor(Services services)
    : services_(std::move(services)) {
  if (!services_.probe) services_.probe = [](const std::filesystem::path& path) { return canRead(path); };
}

PermissionMonitor::~PermissionMonitor() {
  if (poll_) poll_->cancel();
}

void PermissionMonitor::start() {
  refresh();
  if (started_) return;
  started_ = true;
  // The bus calls handlers on the posting thread; the refresh belongs to the main thread.
  settingsChanges_ = services_.bus.subscribe(
      std::string(notifications::settingsChanged),
      [this, context = QPointer<QObject>(this), &main = services_.main](const QVariantMap&) {
        main.post(context, [this] { refresh(); });
      });
}

void PermissionMonitor::refresh() {
  if (!AppSettings::load(services_.paths).imessageEnabled) {
    setAccess(MessagesAccess::unknown);
    stopPolling();
    return;
  }
  const auto path = messagesDatabasePath(services_.paths);
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    setAccess(MessagesAccess::unknown);
    stopPolling();
    return;
  }
  // Overlapping refreshes each deliver their own answer, in the order they finish.
  runThen(
      services_.workers, services_.main, this,
      [probe = services_.probe, path](const common::CancelFlag&) { return probe(path); },
      [this](bool readable) { apply(readable ? MessagesAccess::granted : MessagesAccess::blocked); });
}

void PermissionMonitor::setAccess(MessagesAccess access) {
  access_ = access;
  Q_EMIT changed();
}

void PermissionMonitor::apply(MessagesAccess access) {
  const MessagesAccess old = access_;
  setAccess(access);
  if (old != access) logInfo(LogCategory::permissions, "messages access: " + std::string(accessName(access)));
  switch (access) {
    case MessagesAccess::unknown:
      stopPolling();
      break;
    case MessagesAccess::granted:
      stopPolling();
      if (old == MessagesAccess::blocked && services_.startETLLoop) services_.startETLLoop("imessage");
      break;
    case MessagesAccess::blocked:
      startPolling();
      break;
  }
}

void PermissionMonitor::startPolling() {
  if (poll_) return;
  poll_ = services_.main.postAfter(this, kPollInterval, [this] { pollStep(); });
}

void PermissionMonitor::stopPolling() {
  if (!poll_) return;
  poll_->cancel();
  poll_.reset();
  // A loop stopped in its pause wakes early and looks once more before it ends, so that the
  // state a switch-off leaves behind is the one a fresh check gives.
  if (!pollStepRunning_) services_.main.post(this, [this] { refresh(); });
}

void PermissionMonitor::pollStep() {
  pollStepRunning_ = true;
  refresh();
  pollStepRunning_ = false;
  if (!poll_) return;  // stopped during the refresh
  // The probe just started has not answered; its answer stops the loop through apply().
  poll_.reset();
  if (access_ == MessagesAccess::blocked) startPolling();
}

std::filesystem::path PermissionMonitor::messagesDatabasePath(const AppPaths& paths) {
  std::string text(kFallbackDatabase);
  if (auto value = EngineTOML::value(paths.courierConfig(), "source", "database_path")) {
    std::string_view raw = *value;
    while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
    while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
    text = std::string(raw);
  }
  return paths.expandTilde(text);
}

bool PermissionMonitor::canRead(const std::filesystem::path& path, std::chrono::milliseconds timeLimit) {
  const std::vector<std::string> args{"-c", "1", "--", path.string()};
  common::ChildOptions options;
  options.time_limit = timeLimit;
  options.max_stdout = 16;
  options.max_stderr = 1024;
  const auto run = common::run_child(std::string(kHead), args, options);
  return run.ok() && run.value().succeeded();
}

}  // namespace halyard
