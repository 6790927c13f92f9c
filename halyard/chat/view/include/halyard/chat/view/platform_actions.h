#pragma once
// The few things the chat's views ask of the desktop: open a web address, open a file in its
// application, show a file in the file manager, put text on the clipboard. The defaults use
// QDesktopServices, the freedesktop FileManager1 call (the parent folder as fallback) and
// QClipboard; tests put recorders in their place.

#include <QString>
#include <QUrl>

#include <functional>

namespace halyard {

struct PlatformActions {
  std::function<void(const QUrl&)> openURL;
  // False when nothing on this computer could open the file.
  std::function<bool(const QString& path)> openFile;
  std::function<void(const QString& path)> revealFile;
  std::function<void(const QString& text)> copyText;

  static PlatformActions desktop();
};

}  // namespace halyard
