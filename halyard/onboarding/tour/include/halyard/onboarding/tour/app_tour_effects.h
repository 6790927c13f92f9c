#pragma once
// The tour's step effects on the app's own objects.

#include <functional>

#include "halyard/library/index_monitor/index_monitor.h"
#include "halyard/onboarding/tour/onboarding_controller.h"
#include "halyard/onboarding/permissions/permission_monitor.h"

namespace halyard {

class AppTourEffects final : public TourEffects {
 public:
  // `startHelpers` must return at once (HelperManager::start blocks: run it on a worker).
  // `messageEngine`: whether this computer has the message engine; empty: it has.
  AppTourEffects(PermissionMonitor& permissions, IndexMonitor& index, std::function<void()> startHelpers,
                 std::function<bool()> messageEngine = {})
      : permissions_(permissions), index_(index), startHelpers_(std::move(startHelpers)),
        messageEngine_(std::move(messageEngine)) {}

  void refreshMessagesAccess() override { permissions_.refresh(); }
  void startIndexPolling() override { index_.start(); }
  void startHelpers() override;
  bool hasMessageEngine() const override { return !messageEngine_ || messageEngine_(); }

 private:
  PermissionMonitor& permissions_;
  IndexMonitor& index_;
  std::function<void()> startHelpers_;
  std::function<bool()> messageEngine_;
};

}  // namespace halyard
