#include "halyard/library/views/qt_desktop.h"

#include <QClipboard>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QUrl>

namespace halyard {

void QtDesktop::openFile(const std::filesystem::path& file) {
  QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(file.string())));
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
