#pragma once
// The Settings window: one per app, shown again rather than made anew. Its content is the
// settings view once it exists; until then a note says where the settings live.

#include <functional>

#include <QWidget>

namespace halyard {

class SettingsWindow final : public QWidget {
  Q_OBJECT

 public:
  using ViewFactory = std::function<QWidget*(QWidget* parent)>;
  explicit SettingsWindow(const ViewFactory& content, QWidget* parent = nullptr);

  // Shows the window in front, keyboard included; the first time centred over the active window
  // (or the screen).
  void present();

 private:
  bool placed_ = false;
};

}  // namespace halyard
