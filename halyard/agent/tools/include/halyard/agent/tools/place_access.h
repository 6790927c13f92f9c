#pragma once
// What the agent's turn (on a worker) needs from the place provider, which lives on the main
// thread: the place for a question typed here, the sharing mode, and the three location
// settings. The app's adapter hops to the main thread for each step and waits; tests use a fake.

#include <optional>
#include <string>

#include "halyard/base/foundation/agent_error.h"
#include "halyard/base/foundation/main_executor.h"
#include "halyard/tools/place/place_provider.h"
#include "halyard/base/settings/agent_setting.h"

namespace halyard {

class PlaceAccess {
 public:
  virtual ~PlaceAccess() = default;
  // This machine's place line; nothing when none is shared or it is empty.
  virtual std::optional<std::string> currentPlace() = 0;
  virtual PlaceSharing sharing() = 0;
  // location, home_area or location_precision on this machine (applyPlaceSetting).
  virtual AgentResult<std::string> applySetting(AgentSetting setting, std::string value) = 0;
};

// The place provider through the main executor. Never call it on the main thread itself.
class MainThreadPlaceAccess final : public PlaceAccess {
 public:
  MainThreadPlaceAccess(PlaceProvider& place, MainExecutor& main) : place_(place), main_(main) {}
  std::optional<std::string> currentPlace() override;
  PlaceSharing sharing() override;
  AgentResult<std::string> applySetting(AgentSetting setting, std::string value) override;

 private:
  PlaceProvider& place_;
  MainExecutor& main_;
};

}  // namespace halyard
