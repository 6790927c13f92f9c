#pragma once
// The tour's step effects on the app's own objects.

#include <functional>

#include "halyard/library/index_monitor.h"
#include "halyard/onboarding/onboarding_controller.h"
#include "halyard/onboarding/permission_monitor.h"

namespace halyard {

class AppTourEffects final : public TourEffects {
 public:
  // `startHelpers` must return at once (HelperManager::start blocks: run it on a worker).
  AppTourEffects(PermissionMonitor& permissions, IndexMonitor& index, std::function<void()> startHelpers)
      : permissions_(permissions), index_(index), startHelpers_(std::move(startHelpers)) {}

  void refreshMessagesAccess() override { permissions_.refresh(); }
  void startIndexPolling() override { index_.start(); }
  void startHelpers() override;

 private:
  PermissionMonitor& permissions_;
  IndexMonitor& index_;
  std::function<void()> startHelpers_;
};

}  // namespace halyard
