#pragma once
// The settings window's content: the Sources, Model and Devices tabs, whose selection is the
// router's tab both ways, so that setting the router's tab switches an open window and the
// window reopens on the tab last shown. 520 wide, at least 360 high.
//
// The app builds it (in its settings window) with the objects it made at launch:
//
//   SettingsView::Services{
//     .sources = {settings, permissionMonitor, paths, place, defaults, openMessagesFolder, {}},
//     .router = SettingsRouter::shared(),
//     .modelPane = [&](QWidget* parent) { return ModelSettingsView::forManager(model, hardware, parent); },
//     .devices = {{pairing, linkMonitor, bus, clock, {pairingCloud, identity, pairing, clock, main, workers}},
//                 PairingPhaseView::Account{rendezvousSettings, rendezvousCloud}},
//   }

#include <functional>

#include <QWidget>

#include "halyard/onboarding/settings_window/devices_tab.h"
#include "halyard/onboarding/settings/settings_router.h"
#include "halyard/onboarding/settings_window/sources_tab.h"

class QTabWidget;

namespace halyard {

class SettingsView final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 520;
  static constexpr int kMinimumHeight = 360;

  struct Services {
    SourcesTab::Services sources;
    SettingsRouter& router;
    std::function<QWidget*(QWidget* parent)> modelPane;  // nothing: an empty tab
    DevicesTab::Services devices;
  };

  explicit SettingsView(Services services, QWidget* parent = nullptr);

  QTabWidget* tabs() const { return tabs_; }
  SourcesTab* sources() const { return sources_; }
  DevicesTab* devices() const { return devices_; }

 private:
  SettingsRouter& router_;
  QTabWidget* tabs_ = nullptr;
  SourcesTab* sources_ = nullptr;
  DevicesTab* devices_ = nullptr;
};

}  // namespace halyard
