#pragma once
// The three per-device location settings the assistant may change, applied to this machine's
// place provider. Runs on the main thread, where the provider lives.

#include <string>
#include <string_view>

#include "halyard/base/foundation/agent_error.h"
#include "halyard/base/settings/agent_setting.h"
#include "halyard/tools/place/place_provider.h"

namespace halyard {

// Applies location ("off", "typed", "device"), home_area (any text, trimmed) or
// location_precision ("neighbourhood", "city") to the place provider and returns the reply
// for the model. Refusals are AgentError::service texts; nothing is stored then. A blocked
// location permission is told in the reply, not refused.
AgentResult<std::string> applyPlaceSetting(AgentSetting setting, std::string_view value, PlaceProvider& place);

}  // namespace halyard
