#pragma once
// Which tab the settings window shows. One router lives for the whole process, so the window
// reopens on the tab last shown, and any part of the app can open it on a given tab by setting
// the tab first and then asking for the window. Main thread only.

#include <array>
#include <string_view>

#include <QObject>

namespace halyard {

class SettingsRouter final : public QObject {
  Q_OBJECT

 public:
  enum class Tab { sources, model, devices };
  static constexpr std::array kTabs{Tab::sources, Tab::model, Tab::devices};

  SettingsRouter() = default;
  // The process's router, made on first use on `sources`.
  static SettingsRouter& shared();

  Tab tab() const { return tab_; }
  // Tells the window only when the tab changes.
  void setTab(Tab tab);

 Q_SIGNALS:
  void tabChanged(halyard::SettingsRouter::Tab tab);

 private:
  Tab tab_ = Tab::sources;
};

// The tab's label and symbol: "Sources" "tray.full", "Model" "brain", "Devices" "iphone".
std::string_view tabLabel(SettingsRouter::Tab tab);
std::string_view tabSymbol(SettingsRouter::Tab tab);

}  // namespace halyard
