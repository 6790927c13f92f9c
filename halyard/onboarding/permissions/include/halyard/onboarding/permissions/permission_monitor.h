#pragma once
// Whether the message engine can read the message database, kept up to date. The answer comes
// from a probe that reads one byte of the database as this user, in a child process on a worker.
// While the database cannot be read the monitor probes again every 4 s, and the moment it can,
// courier's periodic passes are started, so message indexing begins without a restart. With
// message indexing switched off, or no database at the path courier's config.toml names, there
// is nothing to check: the state is unknown and nothing polls.
//
// Lives on the main thread; changed() follows every assignment of the state, also one that
// keeps the value. The app makes one monitor, keeps it for the whole run and hands it to the
// tour, the settings window and the chat tab's banner.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <QObject>

#include "halyard/base/foundation/app_paths.h"
#include "common/cancel_flag.h"
#include "halyard/base/foundation/event_bus.h"
#include "halyard/base/foundation/main_executor.h"
#include "halyard/base/foundation/workers.h"

namespace halyard {

enum class MessagesAccess { unknown, granted, blocked };

// The case's name, as the log line shows it.
std::string_view accessName(MessagesAccess access);

class PermissionMonitor final : public QObject {
  Q_OBJECT

 public:
  // Whether this user can read the file; blocks.
  using Probe = std::function<bool(const std::filesystem::path& path)>;

  struct Services {
    const AppPaths& paths;
    EventBus& bus;
    MainExecutor& main;  // where results land and the polling pauses are timed
    Workers& workers;    // where the probe runs
    // Starts an engine's periodic passes by service name (HelperManager::startETLLoop).
    std::function<void(std::string_view service)> startETLLoop;
    Probe probe;  // none: canRead
  };

  static constexpr std::chrono::seconds kPollInterval{4};
  static constexpr std::chrono::seconds kProbeTimeLimit{5};
  static constexpr std::string_view kFallbackDatabase = "~/Library/Messages/chat.db";

  explicit PermissionMonitor(Services services);
  ~PermissionMonitor() override;
  PermissionMonitor(const PermissionMonitor&) = delete;
  PermissionMonitor& operator=(const PermissionMonitor&) = delete;

  MessagesAccess messagesAccess() const { return access_; }
  bool isPolling() const { return poll_.has_value(); }

  // A refresh now, and one after every "SettingsStore.changed". Later calls only refresh.
  void start();
  // Re-evaluates the state. Without indexing or database the state becomes unknown at once;
  // otherwise a probe starts and the state keeps its value until the probe answers.
  void refresh();

  // The database courier reads: [source] database_path of its config.toml (quotes at either end
  // dropped), else the fallback, with "~" expanded.
  static std::filesystem::path messagesDatabasePath(const AppPaths& paths);

  // Reads the first byte with coreutils' head (no shell; the path after "--", so a name that
  // begins with "-" stays a file). A probe that cannot start, fails or is still running after
  // `timeLimit` (a FIFO, a stalled network file system) counts as unreadable.
  static bool canRead(const std::filesystem::path& path, std::chrono::milliseconds timeLimit = kProbeTimeLimit);

 Q_SIGNALS:
  void changed();

 private:
  void setAccess(MessagesAccess access);
  void apply(MessagesAccess access);
  void startPolling();
  void stopPolling();
  void pollStep();

  Services services_;
  EventBus::Subscription settingsChanges_;
  bool started_ = false;

  MessagesAccess access_ = MessagesAccess::unknown;
  // The pending pause of the polling loop; set while polling runs.
  std::optional<common::CancelFlag> poll_;
  bool pollStepRunning_ = false;
};

}  // namespace halyard
