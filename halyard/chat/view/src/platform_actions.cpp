/*
 * Supplies the desktop versions of the actions that the chat's widgets call to open links and
 * files, show a file in its folder and copy text. Most of it hands over to Qt directly; only
 * showing a file needs a D-Bus call with a fallback.
 */
#include "halyard/chat/view/platform_actions.h"

#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>

namespace halyard {
namespace {

// Asks the file manager to select the file; when no file manager answers, opens the folder.
void reveal(const QString& path) {
  const QUrl file = QUrl::fromLocalFile(path);
  const QUrl folder = QUrl::fromLocalFile(QFileInfo(path).absolutePath());
  QDBusConnection bus = QDBusConnection::sessionBus();
  // Without a session bus there is nobody to ask, so the folder opens at once. For /home/u/a.pdf
  // that is /home/u.
  if (!bus.isConnected()) {
    QDesktopServices::openUrl(folder);
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                     "org.freedesktop.FileManager1", "ShowItems");
  call << QStringList{file.toString()} << QString();
  // The call is asynchronous, so the window stays responsive. An error reply, or none within 3000
  // ms, ends in the fallback, and the watcher then disposes of itself.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 3000));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [folder](QDBusPendingCallWatcher* finished) {
    if (finished->isError()) QDesktopServices::openUrl(folder);
    finished->deleteLater();
  });
}

}  // namespace

PlatformActions PlatformActions::desktop() {
  // The entries are matched by position, so their order must follow PlatformActions. Opening a
  // file is the one that reports success.
  return {
      [](const QUrl& url) { QDesktopServices::openUrl(url); },
      [](const QString& path) { return QDesktopServices::openUrl(QUrl::fromLocalFile(path)); },
      reveal,
      [](const QString& text) {
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        clipboard->setText(text);
      },
  };
}

}  // namespace halyard
