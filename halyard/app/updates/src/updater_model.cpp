/*
 * Carries an updater's reports from whichever thread they come on to the main thread, where
 * `canCheck_` changes, listeners hear of real changes only, and a user's check is let through or
 * dropped.
 */
#include "halyard/app/updates/updater_model.h"

namespace halyard {

UpdaterModel::UpdaterModel(Updater& updater, MainExecutor& main)
    : updater_(updater) {
  updater_.start([this, context = QPointer<QObject>(this), &main](bool canCheck) {
    main.post(context, [this, canCheck] {
      if (canCheck_ == canCheck) return;
      canCheck_ = canCheck;
      Q_EMIT canCheckChanged();
    });
  });
}

UpdaterModel::~UpdaterModel() = default;

void UpdaterModel::checkForUpdates() {
  if (canCheck_) updater_.checkForUpdates();
}

}  // namespace halyard
