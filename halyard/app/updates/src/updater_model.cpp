#include "halyard/app/updates/updater_model.h"

namespace halyard {

UpdaterModel::UpdaterModel(Updater& updater, MainExecutor& main)
    : updater_(updater), self_(std::make_shared<UpdaterModel*>(this)) {
  updater_.start([weak = std::weak_ptr<UpdaterModel*>(self_), &main](bool canCheck) {
    main.post([weak, canCheck] {
      auto alive = weak.lock();
      if (!alive || !*alive) return;
      UpdaterModel& model = **alive;
      if (model.canCheck_ == canCheck) return;
      model.canCheck_ = canCheck;
      Q_EMIT model.canCheckChanged();
    });
  });
}

UpdaterModel::~UpdaterModel() { *self_ = nullptr; }

void UpdaterModel::checkForUpdates() {
  if (canCheck_) updater_.checkForUpdates();
}

}  // namespace halyard
