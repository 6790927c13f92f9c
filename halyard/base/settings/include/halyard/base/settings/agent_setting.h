#pragma once
// The settings the assistant may change when the user asks (through its update_setting tool):
// their names as the model writes them, the labels used in replies, the values each accepts,
// and which are kept per device (the three location settings: on this machine in the place
// settings, on a paired phone by the phone itself). SettingChange carries a per-device change
// to the paired phone.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halyard {

enum class AgentSetting { webSearch, location, homeArea, locationPrecision, documents, messages, messageAttachments };

struct AgentSettingInfo {
  AgentSetting setting;
  std::string_view rawName;                  // what the model writes, e.g. "web_search"
  std::string_view label;                    // for replies, e.g. "web search"
  std::span<const std::string_view> choices; // empty: free text
  bool perDevice;
};

// Every setting, in the order of AgentSetting.
std::span<const AgentSettingInfo> allAgentSettings();
const AgentSettingInfo& info(AgentSetting setting);
inline std::string_view rawName(AgentSetting setting) { return info(setting).rawName; }
inline std::string_view label(AgentSetting setting) { return info(setting).label; }
inline std::span<const std::string_view> choices(AgentSetting setting) { return info(setting).choices; }
inline bool isPerDevice(AgentSetting setting) { return info(setting).perDevice; }

// The setting whose raw name is exactly `name`.
std::optional<AgentSetting> agentSettingNamed(std::string_view name);
// The same after removing spaces and tabs at both ends (not line breaks) and lowercasing.
std::optional<AgentSetting> parseAgentSetting(std::string_view text);

struct SettingChange {
  std::string setting;  // raw name of an AgentSetting
  std::string value;    // as normalised (a home area as given)

  bool operator==(const SettingChange&) const = default;

  // {"setting":...,"value":...}
  std::string toJson() const;
  // Both keys must be there as text.
  static std::optional<SettingChange> fromJson(std::string_view json);
};

}  // namespace halyard
