#pragma once
// "Check for Updates…": the app's thin layer over whatever updates it. On Debian the package
// manager does, so the built-in updater never reports that a check may start and the menu item
// stays disabled; another updater plugs in through the same interface.

#include <functional>
#include <memory>

#include <QObject>

#include "halyard/base/foundation/main_executor.h"

namespace halyard {

class Updater {
 public:
  using CanCheckHandler = std::function<void(bool canCheck)>;
  virtual ~Updater() = default;
  // Starts the updater; `handler` gets the current "a check may start now" at once and every
  // later change, on any thread.
  virtual void start(CanCheckHandler handler) = 0;
  // A check the user asked for.
  virtual void checkForUpdates() = 0;
};

// The package manager updates the app: nothing to report, nothing to check.
class PackageManagerUpdater final : public Updater {
 public:
  void start(CanCheckHandler) override {}
  void checkForUpdates() override {}
};

class UpdaterModel final : public QObject {
  Q_OBJECT

 public:
  UpdaterModel(Updater& updater, MainExecutor& main);
  ~UpdaterModel() override;

  // Whether a user-started check may begin now; false until the updater's first report has
  // reached the main thread.
  bool canCheck() const { return canCheck_; }
  // The menu item's action: one check, only while one may start.
  void checkForUpdates();

 Q_SIGNALS:
  void canCheckChanged();

 private:
  Updater& updater_;
  bool canCheck_ = false;
};

}  // namespace halyard
