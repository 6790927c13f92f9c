#pragma once
// The dialog for choosing folders the assistant should never index, shared by the tour's
// documents step and the settings window's Sources tab: folders only, several at once, starting
// in the document root; every chosen folder goes to the store in order, a cancel changes nothing.

#include <QWidget>

#include "halyard/base/settings/settings_store.h"

namespace halyard {

void chooseFoldersToExclude(QWidget* parent, SettingsStore& store);

}  // namespace halyard
