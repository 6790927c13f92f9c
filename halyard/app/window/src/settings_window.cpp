#include "halyard/app/window/settings_window.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

namespace halyard {

SettingsWindow::SettingsWindow(const ViewFactory& content, QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName(QStringLiteral("settings"));
  setWindowTitle(QStringLiteral("Settings"));
  resize(560, 420);
  auto* layout = new QVBoxLayout(this);
  if (content) {
    layout->addWidget(content(this));
  } else {
    auto* note = new QLabel(
        QStringLiteral("The assistant's settings are kept in settings.json and config.json in the app's data folder."),
        this);
    note->setWordWrap(true);
    note->setAlignment(Qt::AlignCenter);
    layout->addWidget(note);
  }
}

void SettingsWindow::present() {
  if (!placed_) {
    // The first showing goes over the window it was asked from (else the screen's middle), not
    // wherever the window manager drops a new window.
    placed_ = true;
    QWidget* over = QApplication::activeWindow();
    QRect area;
    if (over != nullptr && over != this) area = over->frameGeometry();
    else if (QScreen* screen = QGuiApplication::primaryScreen()) area = screen->availableGeometry();
    if (area.isValid()) move(area.center() - QPoint(width() / 2, height() / 2));
  }
  show();
  raise();
  activateWindow();
}

}  // namespace halyard
