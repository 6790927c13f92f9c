#include "halyard/library/views/qt_desktop.h"

#include <QClipboard>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QProcess>
#include <QUrl>

namespace halyard {

namespace {

constexpr const char* kNoApplication = "no application on this computer opens this kind of file";

// xdg-open's exit status 3 (no tool found) and 4 (the action failed) are what a file nobody
// opens gives; its first line on stderr says more in other cases.
std::string openerFailure(int exitCode, const QByteArray& errors) {
  if (exitCode == 3 || exitCode == 4) return kNoApplication;
  const QString first = QString::fromUtf8(errors).section('\n', 0, 0).trimmed();
  return first.isEmpty() ? std::string("the desktop could not open it") : first.toStdString();
}

}  // namespace

void QtDesktop::openFile(const std::filesystem::path& file, OpenFailed failed) {
  const QString path = QString::fromStdString(file.string());
  auto* process = new QProcess;
  process->setProcessChannelMode(QProcess::SeparateChannels);
  process->setStandardOutputFile(QProcess::nullDevice());
  // The opener may wait for the application it starts (a text editor until it is closed): only
  // its end is awaited, never on the main thread.
  QObject::connect(process, &QProcess::finished, process, [process, failed](int exitCode, QProcess::ExitStatus status) {
    if ((status != QProcess::NormalExit || exitCode != 0) && failed) failed(openerFailure(exitCode, process->readAllStandardError()));
    process->deleteLater();
  });
  QObject::connect(process, &QProcess::errorOccurred, process, [process, path, failed](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    // No opener program here: Qt's own opener is the last way.
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path)) && failed) failed(kNoApplication);
    process->deleteLater();
  });
  process->start(QString::fromStdString(opener_), {path});
}

void QtDesktop::reveal(const std::filesystem::path& item) {
  const QString path = QString::fromStdString(item.string());
  const QUrl parent = QUrl::fromLocalFile(QString::fromStdString(item.parent_path().string()));
  QDBusMessage showItems =
      QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                     "org.freedesktop.FileManager1", "ShowItems");
  showItems << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
  QDBusConnection session = QDBusConnection::sessionBus();
  // Asked without waiting, so a slow or missing file manager never holds up the window.
  const QDBusPendingCall pending =
      session.isConnected()
          ? session.asyncCall(showItems, 3000)
          : QDBusPendingCall::fromError(QDBusError(QDBusError::Disconnected, "no session bus"));
  auto* watcher = new QDBusPendingCallWatcher(pending);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [parent](QDBusPendingCallWatcher* done) {
    if (done->isError()) QDesktopServices::openUrl(parent);
    done->deleteLater();
  });
}

void QtDesktop::copyText(const std::string& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(QString::fromStdString(text));
}

}  // namespace halyard
