/*
 * Connects the tour to the model manager, passing its change signal on as the tour model's own.
 */
#include "halyard/onboarding/tour/tour_model.h"

#include "halyard/base/settings/app_files.h"

namespace halyard {

ModelManagerTourModel::ModelManagerTourModel(ModelManager& manager, const HardwareProbe& hardware,
                                             const AppPaths& paths)
    : manager_(manager), hardware_(hardware), paths_(paths) {
  connect(&manager_, &ModelManager::changed, this, &TourModel::changed);
}

// Loads the settings on each call, so a preferred model saved in the meantime is taken into
// account.
ModelSupport ModelManagerTourModel::recommendation() const {
  return ModelCatalog::recommendation(hardware_, AppSettings::load(paths_).preferredModelID);
}

}  // namespace halyard
