#pragma once
// The tools of a generation request as both chat routes plan them: what the chat template
// renders, how the model writes its calls, and the token that closes its reasoning.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessel/server/engine/types.h"
#include "tessel/server/registry/registry.h"
#include "tessel/server/tool_parser/tool_parser.h"

namespace tessel::server::completion {

struct ToolPlan {
  std::vector<engine::NormalizedTool> tools;
  std::optional<engine::NormalizedToolChoice> choice;
  std::vector<nlohmann::ordered_json> template_tools;  // what the chat template renders
  std::optional<ToolCallFormat> format;
  bool active = false;  // the template renders tools and their calls can be parsed
};

// The rest of a plan whose tools and choice are set: the tools the chat template renders (none,
// with a warning, when `template_takes_tools` is false: such a template drops the list itself
// and the calls would come back as plain text), and the model's call format, which makes the
// plan active. Logged under `log_target`, tools without a format at debug level.
void plan_template_tools(ToolPlan& plan, const ModelEntry* entry, bool template_takes_tools,
                         const std::string& model_id, const char* log_target);

// Why a tool's name cannot be taken, none when it can: a control character (below U+0020, or
// U+007F) would be written into the prompt and the call as it came. `field` names the name in
// the request ("tools[0].function.name").
std::optional<std::string> tool_name_refusal(std::string_view field, std::string_view name);

// The "function" "name" of each tool object that has one as a string, in order.
std::vector<std::string> tool_names(const std::vector<nlohmann::ordered_json>& tools);

// The model's tool-call format from its chat template source and architecture; none without
// an entry.
std::optional<ToolCallFormat> tool_call_format_of(const ModelEntry* entry);

// The id forced when a thinking budget is spent: the last id of the end marker's encoding
// ("thinking_end_token", else "<channel|>" for Gemma 4, else "</think>"); none without a budget,
// a model tokenizer or an encoding.
std::optional<uint32_t> end_of_thinking_token(std::optional<uint32_t> budget, const ModelEntry* entry,
                                              const std::optional<std::string>& end_token);

}  // namespace tessel::server::completion
