/*
 * Checks the setting names, labels and choices, the JSON form of a setting change, and the mapping
 * of loosely worded values to canonical ones. The tests are tables of inputs and expected results
 * and share no state.
 */
#include <gtest/gtest.h>

#include <memory>

#include "halyard/base/settings/agent_setting.h"
#include "halyard/base/settings/settings_control.h"

namespace halyard {
namespace {

// Trimming covers spaces and tabs but not newlines, and an inner space is not turned into an
// underscore. agentSettingNamed is the strict lookup, so "Web_Search" fails there although
// parseAgentSetting takes it.
TEST(AgentSettingTest, ParseTrimsSpacesAndTabsAndLowercases) {
  const std::pair<const char*, std::optional<AgentSetting>> cases[] = {
      {"  Web_Search\t", AgentSetting::webSearch},
      {"web search", std::nullopt},
      {"LOCATION", AgentSetting::location},
      {"home_area\n", std::nullopt},
      {"message_attachments", AgentSetting::messageAttachments},
      {"", std::nullopt},
  };
  for (const auto& [text, setting] : cases) EXPECT_EQ(parseAgentSetting(text), setting) << text;
  EXPECT_EQ(agentSettingNamed("Web_Search"), std::nullopt);
  EXPECT_EQ(agentSettingNamed("location_precision"), AgentSetting::locationPrecision);
}

TEST(AgentSettingTest, RowsCarryNamesLabelsChoicesAndDevice) {
  std::string names, perDevice;
  for (const auto& row : allAgentSettings()) {
    names += std::string(row.rawName) + ",";
    if (row.perDevice) perDevice += std::string(row.rawName) + ",";
  }
  // The joined string pins the order of the rows as well as their names.
  EXPECT_EQ(names, "web_search,location,home_area,location_precision,documents,messages,message_attachments,");
  EXPECT_EQ(perDevice, "location,home_area,location_precision,");
  EXPECT_EQ(label(AgentSetting::messageAttachments), "attachment indexing");
  EXPECT_EQ(label(AgentSetting::location), "location sharing");
  EXPECT_TRUE(choices(AgentSetting::homeArea).empty());
  ASSERT_EQ(choices(AgentSetting::location).size(), 3u);
  EXPECT_EQ(choices(AgentSetting::location)[1], "typed");
}

TEST(AgentSettingTest, SettingChangeTravelsAsTwoKeys) {
  const SettingChange change{"home_area", "Leith, \"Edinburgh\""};
  EXPECT_EQ(change.toJson(), R"({"setting":"home_area","value":"Leith, \"Edinburgh\""})");
  EXPECT_EQ(SettingChange::fromJson(change.toJson()), change);
  // A missing value and a value that is not text both reject the whole change.
  EXPECT_EQ(SettingChange::fromJson(R"({"setting":"location"})"), std::nullopt);
  EXPECT_EQ(SettingChange::fromJson(R"({"setting":"location","value":1})"), std::nullopt);
}

// Words without a mapping come back trimmed and lowercased, including accented letters, so
// "\tÉtoile " gives "étoile". A newline is kept, which leaves "on\n" distinct from "on".
TEST(SettingsControlTest, NormalizeMapsTheModelsWords) {
  const std::pair<const char*, const char*> cases[] = {
      {"  Enabled ", "on"},   {"YES", "on"},      {"1", "on"},           {"Disabled", "off"},
      {"0", "off"},           {"GPS", "device"},  {"This Device", "device"}, {"automatic", "device"},
      {"Neighborhood", "neighbourhood"},           {"home", "typed"},     {"Typed Area", "typed"},
      {"manual", "typed"},    {"city", "city"},   {"\tÉtoile ", "étoile"}, {"on\n", "on\n"},
  };
  for (const auto& [value, canonical] : cases) EXPECT_EQ(SettingsControl::normalize(value), canonical) << value;
}

}  // namespace
}  // namespace halyard
