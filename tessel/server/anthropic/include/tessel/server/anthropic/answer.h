#pragma once
// What the blocking and the streamed Messages answers share: the stop reason of a finish
// reason, the tool call a forced-call answer holds, and the failure of a token stream that
// ended without its final token.

#include <optional>
#include <string>
#include <string_view>

#include "tessel/core/error.h"
#include "tessel/server/tool_parser/tool_parser.h"

namespace tessel::server::anthropic {

// none and "stop" are "end_turn", "length" "max_tokens", "tool_calls" "tool_use"; any other
// reason is "error", logged as such.
std::string map_stop_reason(const std::optional<std::string>& finish_reason);

// The call a forced tool choice held the answer to: the answer's JSON value as a call of one
// declared tool. None for an answer the output limit cut off (its JSON is not the model's
// whole call) or one that holds no such value (logged; the text then goes back as text).
std::optional<ParsedToolCall> forced_call_of(std::string_view answer, const std::optional<std::string>& finish_reason);

// A token stream that ended with neither a final token nor an error: the generation died.
Error unfinished_generation();

}  // namespace tessel::server::anthropic
