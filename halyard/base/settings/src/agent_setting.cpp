/*
 * Holds the table of settings the assistant can change and looks rows up in it, by enum value
 * through direct indexing and by name through a linear search. The indexing relies on the rows
 * standing in enum order, which is checked at compile time. The JSON form of a setting change is
 * written and read here too, and reading does not check the name or value against the table.
 */
#include "common/trim.h"
#include "halyard/base/settings/agent_setting.h"

#include <array>

#include <nlohmann/json.hpp>

#include "common/json_write.h"
#include "common/unicode_case.h"

namespace halyard {
namespace {

constexpr std::array<std::string_view, 2> kOnOff = {"on", "off"};
constexpr std::array<std::string_view, 3> kLocation = {"off", "typed", "device"};
constexpr std::array<std::string_view, 2> kPrecision = {"neighbourhood", "city"};

// The empty choices of home_area mark it as free text; the other rows list their accepted values
// in canonical spelling.
constexpr std::array<AgentSettingInfo, 7> kSettings{{
    {AgentSetting::webSearch, "web_search", "web search", kOnOff, false},
    {AgentSetting::location, "location", "location sharing", kLocation, true},
    {AgentSetting::homeArea, "home_area", "home area", {}, true},
    {AgentSetting::locationPrecision, "location_precision", "location precision", kPrecision, true},
    {AgentSetting::documents, "documents", "document indexing", kOnOff, false},
    {AgentSetting::messages, "messages", "message indexing", kOnOff, false},
    {AgentSetting::messageAttachments, "message_attachments", "attachment indexing", kOnOff, false},
}};

// Compares each row's enum value with its index: with location (1) and homeArea (2) swapped, index
// 1 would hold 2 and the build would stop. The last line ties the row count to the final
// enumerator, 6 + 1 == 7.
constexpr bool rowsFollowTheEnum() {
  for (size_t i = 0; i < kSettings.size(); ++i)
    if (static_cast<size_t>(kSettings[i].setting) != i) return false;
  return static_cast<size_t>(AgentSetting::messageAttachments) + 1 == kSettings.size();
}
static_assert(rowsFollowTheEnum(), "one row per AgentSetting, in its order");

}  // namespace

std::span<const AgentSettingInfo> allAgentSettings() { return kSettings; }

// No range check: the argument must be a declared enumerator.
const AgentSettingInfo& info(AgentSetting setting) { return kSettings[static_cast<size_t>(setting)]; }

std::optional<AgentSetting> agentSettingNamed(std::string_view name) {
  for (const auto& row : kSettings)
    if (row.rawName == name) return row.setting;
  return std::nullopt;
}

std::optional<AgentSetting> parseAgentSetting(std::string_view text) {
  return agentSettingNamed(common::utf8_to_lower(common::trim(text, common::kSpacesAndTabs)));
}

std::string SettingChange::toJson() const {
  return common::json::dump(nlohmann::ordered_json{{"setting", setting}, {"value", value}});
}

std::optional<SettingChange> SettingChange::fromJson(std::string_view text) {
  // The final false turns off exceptions, so malformed text comes back as a discarded value, which
  // the next line tests.
  const auto json = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  const auto setting = json.find("setting");
  const auto value = json.find("value");
  if (setting == json.end() || value == json.end() || !setting->is_string() || !value->is_string()) return std::nullopt;
  return SettingChange{setting->get<std::string>(), value->get<std::string>()};
}

}  // namespace halyard
