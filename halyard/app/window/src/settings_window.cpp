#include "halyard/window/settings_window.h"

#include <QLabel>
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
  show();
  raise();
  activateWindow();
}

}  // namespace halyard
