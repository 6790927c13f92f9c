#pragma once
// The definitions of the agent's own tools as offered to the model: OpenAI-style function tools
// {"type": "function", "function": {"name", "description", "parameters"}}, built once.

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace halyard {

inline constexpr std::string_view kSaveNoteTool = "save_note";
inline constexpr std::string_view kRememberTool = "remember";
inline constexpr std::string_view kReviseNoteTool = "revise_note";
inline constexpr std::string_view kSearchWebTool = "search_web";
inline constexpr std::string_view kUpdateSettingTool = "update_setting";

// save_note, remember, revise_note, in that order.
const std::vector<nlohmann::json>& noteToolSchemas();
const nlohmann::json& searchWebSchema();
const nlohmann::json& updateSettingSchema();

// The tools that write something: never answered from a turn's memo, and their failures are
// remembered until a later write succeeds.
bool isNoteWritingTool(std::string_view name);

}  // namespace halyard
