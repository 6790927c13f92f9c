#pragma once
// The assistant outside its window: a status-bar item (a tray icon) and the global hot key
// Alt+Space. A left click or the hot key brings the chat window forward with the keyboard in
// its composer; the item's menu offers a new conversation, the settings and quitting. Without a
// tray host or a hot-key grab the controller works with what it has and says so in its ready
// line.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QSystemTrayIcon>

#include "halyard/chat/session/chat_store.h"
#include "halyard/base/foundation/event_bus.h"

class QMenu;
class QWidget;

namespace halyard {

class X11HotKey;

class QuickAccessController final : public QObject {
  Q_OBJECT

 public:
  struct Actions {
    std::function<void()> reopen;        // opens the main window again when it is gone
    std::function<void()> openSettings;  // shows the Settings window
    std::function<void()> quit;
    std::string hotKey{"Alt+Space"};  // as the user wrote it (parseHotKey); unreadable: Alt+Space
  };

  // The main window's title, also what a window is known by when its name is not "main…".
  static constexpr const char* kWindowTitle = "Bramble";

  QuickAccessController(ChatStore& store, EventBus& bus, Actions actions);
  ~QuickAccessController() override;

  // The app's main window: among the top-level windows (menus, pop-ups and tool windows left
  // out), the first whose object name begins with "main", else the first titled "Bramble".
  static QWidget* mainWindow();
  // The shortcut as registered ("Alt+Space"), or nothing when none could be.
  const std::optional<std::string>& registeredHotKey() const { return registeredHotKey_; }
  // Whether `hotKey` (as parseHotKey reads it) can be grabbed now: grabs it and lets it go. Its
  // text when it can, else nothing.
  static std::optional<std::string> availableHotKey(std::string_view hotKey);

  // The app's badge (a dark round badge with a light "B"): the status item and the windows' icon.
  static QIcon appIcon();

  void bringToFront();
  void newConversation();
  void openSettings();

  bool hasStatusItem() const { return statusItem_ != nullptr; }
  bool hotKeyRegistered() const { return hotKey_ != nullptr; }
  QMenu* menu() const { return menu_.get(); }

 private:
  void activated(QSystemTrayIcon::ActivationReason reason);

  ChatStore& store_;
  EventBus& bus_;
  Actions actions_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> statusItem_;
  std::unique_ptr<X11HotKey> hotKey_;
  std::optional<std::string> registeredHotKey_;
};

}  // namespace halyard
