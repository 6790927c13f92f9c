#pragma once
// One running app per user. The first launch holds an exclusive lock on a file in the app's data
// folder for as long as it runs and listens on a local socket beside it; a later launch finds the
// lock taken, asks the first over the socket to show its window, and ends without touching the
// helpers the first one runs. The lock goes with the process, so a crashed app leaves no stale
// claim.

#include <filesystem>
#include <memory>

#include <QObject>

class QLocalServer;

namespace halyard {

class SingleInstance final : public QObject {
  Q_OBJECT

 public:
  // The claim of this process, or nothing when another app holds it (that app has been asked to
  // show its window by then). Needs a QCoreApplication; `folder` is created when missing.
  static std::unique_ptr<SingleInstance> claim(const std::filesystem::path& folder);
  ~SingleInstance() override;

  static constexpr const char* kLockName = "halyard.lock";
  static constexpr const char* kSocketName = "halyard.socket";

 Q_SIGNALS:
  // A later launch asked for the window.
  void raiseRequested();

 private:
  SingleInstance(int lockFd, std::filesystem::path socket);

  int lockFd_;
  std::filesystem::path socket_;
  QLocalServer* server_ = nullptr;
};

}  // namespace halyard
