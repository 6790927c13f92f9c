#pragma once
// The size checks a chat request passes before any model work, in order, stopping at the first
// exceeded limit.

#include "tessel/server/bounds/bounds.h"
#include "tessel/server/openai/request.h"

namespace tessel::server::openai {

// Messages, tools, then per message its tool calls and content parts (with each audio part's
// decoded size), and last the token estimate of all message text. Lengths only: nothing is
// decoded or tokenized.
BoundResult check_chat_bounds(const ChatCompletionsRequest& request);

}  // namespace tessel::server::openai
