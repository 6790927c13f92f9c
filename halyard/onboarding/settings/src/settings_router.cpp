/*
 * Holds the selected settings tab in one process-wide object and announces changes by signal, with
 * helpers that map a tab to its caption and symbol name.
 */
#include "halyard/onboarding/settings/settings_router.h"

namespace halyard {

SettingsRouter& SettingsRouter::shared() {
  // Never destroyed: views that outlive main's locals may still read it at exit.
  static auto* router = new SettingsRouter;
  return *router;
}

void SettingsRouter::setTab(Tab tab) {
  // Choosing the current tab again emits nothing; otherwise tab_ is updated first, so directly
  // connected slots find the new value.
  if (tab == tab_) return;
  tab_ = tab;
  Q_EMIT tabChanged(tab);
}

std::string_view tabLabel(SettingsRouter::Tab tab) {
  switch (tab) {
    case SettingsRouter::Tab::sources: return "Sources";
    case SettingsRouter::Tab::model: return "Model";
    case SettingsRouter::Tab::devices: return "Devices";
  }
  return {};
}

std::string_view tabSymbol(SettingsRouter::Tab tab) {
  switch (tab) {
    case SettingsRouter::Tab::sources: return "tray.full";
    case SettingsRouter::Tab::model: return "brain";
    case SettingsRouter::Tab::devices: return "iphone";
  }
  return {};
}

}  // namespace halyard
