/*
 * Offers a tray icon with a menu and a global hot key for reaching the chat window, and goes on
 * when either is unavailable. The constructor builds the menu, then the icon, then the grab, and
 * ends with one ready line in the log. Icon clicks, the hot key and a new conversation all lead to
 * bringToFront, which shows the window that mainWindow finds or calls the reopen action, then
 * posts the request for composer focus on the bus.
 */
#include "halyard/app/quickaccess/quick_access_controller.h"

#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QWidget>

#include "halyard/base/foundation/log.h"
#include "halyard/app/quickaccess/x11_hot_key.h"

namespace halyard {

namespace {

// The status-bar artwork: a dark round badge with a light "B".
QIcon menuBarBramble() {
  QPixmap pixmap(64, 64);
  // A new pixmap has undefined pixels, so it is cleared first; the corners outside the circle stay
  // transparent.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor(0x3b, 0x4a, 0x3f));
  painter.setPen(Qt::NoPen);
  painter.drawEllipse(4, 4, 56, 56);
  QFont font = painter.font();
  font.setBold(true);
  font.setPixelSize(36);
  painter.setFont(font);
  painter.setPen(QColor(0xf4, 0xef, 0xe6));
  painter.drawText(QRect(0, 0, 64, 64), Qt::AlignCenter, QStringLiteral("B"));
  return QIcon(pixmap);
}

std::string frameText(const QRect& rect) {
  return "{{" + std::to_string(rect.x()) + ", " + std::to_string(rect.y()) + "}, {" + std::to_string(rect.width()) +
         ", " + std::to_string(rect.height()) + "}}";
}

}  // namespace

QuickAccessController::QuickAccessController(ChatStore& store, EventBus& bus, Actions actions)
    : store_(store), bus_(bus), actions_(std::move(actions)), menu_(std::make_unique<QMenu>()) {
  menu_->addAction(QStringLiteral("New Conversation"), this, &QuickAccessController::newConversation);
  menu_->addAction(QStringLiteral("Settings\u2026"), this, &QuickAccessController::openSettings);
  menu_->addSeparator();
  menu_->addAction(QStringLiteral("Quit Bramble"), this, [this] {
    if (actions_.quit) actions_.quit();
  });

  // Asked once, here: a tray host that appears later gets no icon, and hasStatusItem stays false.
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    statusItem_ = std::make_unique<QSystemTrayIcon>(menuBarBramble());
    statusItem_->setToolTip(QString::fromLatin1(kWindowTitle));
    statusItem_->setContextMenu(menu_.get());
    connect(statusItem_.get(), &QSystemTrayIcon::activated, this, &QuickAccessController::activated);
    statusItem_->show();
  }

  int status = 0;
  auto key = parseHotKey(actions_.hotKey);
  if (!key) {
    logError(LogCategory::quickaccess, "Bramble: \"" + actions_.hotKey + "\" is not a shortcut; using Alt+Space");
    key = parseHotKey(kDefaultHotKey);
  }
  // "off" parses as a valid key with keysym 0, so it skips the grab without the fallback or the
  // log line below.
  if (!key->off()) {
    hotKey_ = X11HotKey::registerKey(*key, [this] { bringToFront(); }, status);
    if (hotKey_) {
      registeredHotKey_ = key->text;
    } else {
      // The window manager often keeps Alt+Space for itself: nothing is wrong, the status item
      // still works, and the tour's last page says so.
      logInfo(LogCategory::quickaccess, key->text + " belongs to the desktop here (grab status " + std::to_string(status) +
                                            "); the status icon brings Bramble forward, and another shortcut can be "
                                            "set as quickAccess.hotKey");
    }
  }
  logInfo(LogCategory::quickaccess, std::string("ready: statusItem=") + (statusItem_ ? "1" : "0") +
                                        " at=" + frameText(statusItem_ ? statusItem_->geometry() : QRect()) +
                                        " hotkey=" + (hotKey_ ? "1" : "0"));
}

// Defined here because the header only forward-declares QMenu and X11HotKey, and unique_ptr needs
// the full types to delete them. Members go in reverse order: the grab first, then the icon, then
// the menu the icon points to but does not own.
QuickAccessController::~QuickAccessController() = default;

QIcon QuickAccessController::appIcon() { return menuBarBramble(); }

std::optional<std::string> QuickAccessController::availableHotKey(std::string_view hotKey) {
  const auto key = parseHotKey(hotKey);
  if (!key || key->off()) return std::nullopt;
  int status = 0;
  // The temporary hot key dies at the end of this condition, so the grab is already released when
  // the text is returned.
  if (!X11HotKey::registerKey(*key, [] {}, status)) return std::nullopt;
  return key->text;  // the probe's grab ends with it
}

void QuickAccessController::activated(QSystemTrayIcon::ActivationReason reason) {
  // The context menu opens by itself on a right click; a left click brings the chat forward.
  if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) bringToFront();
}

QWidget* QuickAccessController::mainWindow() {
  QWidget* titled = nullptr;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    const Qt::WindowType type = widget->windowType();
    if (!widget->isWindow() || type == Qt::Popup || type == Qt::ToolTip || type == Qt::Tool ||
        qobject_cast<QMenu*>(widget)) {
      continue;
    }
    // A name match returns at once, while a title match is only remembered, so a later window
    // named "main-2" still wins over an earlier one that merely has the title.
    if (widget->objectName().startsWith(QLatin1String("main"))) return widget;
    if (!titled && widget->windowTitle() == QLatin1String(kWindowTitle)) titled = widget;
  }
  return titled;
}

void QuickAccessController::bringToFront() {
  if (QWidget* window = mainWindow()) {
    // show() alone would keep the minimized state, so that is cleared first.
    if (window->isMinimized()) window->showNormal();
    window->show();
    window->raise();
    window->activateWindow();
  } else if (actions_.reopen) {
    actions_.reopen();
  }
  // Posted on both paths, even when there was neither a window nor a reopen action.
  bus_.post(notifications::focusComposer);
}

void QuickAccessController::newConversation() {
  store_.newConversation();
  bringToFront();
}

void QuickAccessController::openSettings() {
  if (actions_.openSettings) actions_.openSettings();
}

}  // namespace halyard
