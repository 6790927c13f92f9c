#pragma once
// What the Messages handler checks of a request before any model work, and the engine's forms
// of its tools and tool choice. A failed check is the message of the handler's refusal.

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "tessel/server/anthropic/request.h"
#include "tessel/server/bounds/bounds.h"
#include "tessel/server/engine/types.h"

namespace tessel::server::anthropic {

// The first parameter check the request fails, in order: max_tokens, temperature, top_p,
// top_k, the reasoning budget (thinking.budget_tokens), the tools' names, an empty
// conversation. Ranges are inclusive.
std::optional<std::string> parameter_refusal(const MessagesRequest& request);

// Messages, tools (even an empty list), then per message its content blocks with each
// "input_audio" block's decoded size, and last the token estimate of all text.
BoundResult check_messages_bounds(const MessagesRequest& request);

// The tools in order, each field by field; an empty list counts as none.
std::vector<engine::NormalizedTool> normalized_tools(const MessagesRequest& request);

// "auto" is Auto, "any" Required, "tool" Named (with its name); absent is none. Any other type,
// and "tool" without a name, is refused.
common::Result<std::optional<engine::NormalizedToolChoice>, std::string> map_tool_choice(
    const std::optional<AnthropicToolChoice>& choice);

}  // namespace tessel::server::anthropic
