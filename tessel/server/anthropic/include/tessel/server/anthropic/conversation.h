#pragma once
// The conversation of a Messages request as the chat template receives it. Text blocks become
// the text of their turn; a turn's "tool_use" blocks become that turn's tool calls and each
// "tool_result" block a message of the role "tool", so that a model sees the calls it made and
// what they returned. Reasoning from earlier turns is left out, as a model's own template does.
// Images, documents and audio are refused: the model would answer as if they were not there.

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "tessel/server/anthropic/request.h"
#include "tessel/server/completion/prompt_pipeline.h"

namespace tessel::server::anthropic {

// The text of the "system" member (the text of its text blocks when it is a list); none when
// the request has none.
std::optional<std::string> system_text_of(const MessagesRequest& request);

// A system message first when there is a system text (even an empty one), then the turns in
// order. The error is the message of a 400 refusal naming the block that cannot be used.
common::Result<std::vector<completion::OwnedTplMessage>, std::string> template_messages(
    const MessagesRequest& request, const std::optional<std::string>& system_text);

}  // namespace tessel::server::anthropic
