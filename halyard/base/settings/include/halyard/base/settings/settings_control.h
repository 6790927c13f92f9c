#pragma once
// How the assistant's loose words become a setting change: normalize() maps the values a
// language model writes ("yes", "GPS", "neighborhood") to the canonical ones; the agent's tools
// apply the three per-device location settings to the place provider themselves; the installed
// handler applies the others through the settings store (installSettingsHandler). All of it runs
// on the main thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "halyard/base/foundation/agent_error.h"
#include "halyard/base/foundation/main_executor.h"
#include "halyard/base/settings/agent_setting.h"

namespace halyard {

class SettingsStore;

struct SettingsControl {
  using Reply = std::function<void(AgentResult<std::string>)>;
  // Applies a setting that is not per-device and answers through `reply` on the main thread.
  using Handler = std::function<void(AgentSetting setting, std::string value, Reply reply)>;

  // Spaces and tabs trimmed, lowercased, synonyms mapped: true/yes/enable/enabled/1 give "on",
  // false/no/disable/disabled/0 "off", neighborhood "neighbourhood", home/"typed area"/manual
  // "typed", "this device"/gps/automatic "device"; anything else as it stands then.
  static std::string normalize(std::string_view value);

  // The process-wide handler: installing replaces the previous one; nothing until installed.
  static void installHandler(Handler handler);
  static std::optional<Handler> handler();
};

// Installs a handler that hops to the main thread and answers with SettingsStore::apply.
// The store and the executor must outlive every later call of the handler.
void installSettingsHandler(SettingsStore& store, MainExecutor& main);

}  // namespace halyard
