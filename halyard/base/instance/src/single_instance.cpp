#include "halyard/base/instance/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>

#include "halyard/base/foundation/log.h"

namespace halyard {
namespace {

constexpr int kAnswerMs = 2000;
constexpr char kRaise[] = "raise\n";

// Tells the app that holds the lock to show its window; false when it does not answer.
bool askToRaise(const std::filesystem::path& socket) {
  QLocalSocket peer;
  peer.connectToServer(QString::fromStdString(socket.string()));
  if (!peer.waitForConnected(kAnswerMs)) return false;
  peer.write(kRaise, sizeof(kRaise) - 1);
  const bool sent = peer.waitForBytesWritten(kAnswerMs);
  peer.disconnectFromServer();
  return sent;
}

}  // namespace

std::unique_ptr<SingleInstance> SingleInstance::claim(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const auto lockFile = folder / kLockName;
  const auto socket = folder / kSocketName;
  const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Without a lock file the app still runs: one instance too many beats none.
    logError(LogCategory::general, "could not open " + lockFile.string() + "; a second Bramble is not prevented");
    return std::unique_ptr<SingleInstance>(new SingleInstance(-1, socket));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    if (!askToRaise(socket)) logError(LogCategory::general, "Bramble is already running but did not answer");
    return nullptr;
  }
  return std::unique_ptr<SingleInstance>(new SingleInstance(fd, socket));
}

SingleInstance::SingleInstance(int lockFd, std::filesystem::path socket) : lockFd_(lockFd), socket_(std::move(socket)) {
  if (lockFd_ < 0) return;
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // A socket left by a crashed run is ours to replace: the lock says no app owns it.
  QLocalServer::removeServer(QString::fromStdString(socket_.string()));
  if (!server_->listen(QString::fromStdString(socket_.string()))) {
    logError(LogCategory::general, "could not listen on " + socket_.string() + ": " + server_->errorString().toStdString());
    return;
  }
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* peer = server_->nextPendingConnection()) {
      connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
        if (peer->readAll().contains("raise")) Q_EMIT raiseRequested();
      });
    }
  });
}

SingleInstance::~SingleInstance() {
  if (server_ != nullptr) server_->close();
  if (lockFd_ >= 0) ::close(lockFd_);
}

}  // namespace halyard
