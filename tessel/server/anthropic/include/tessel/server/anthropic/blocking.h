#pragma once
// The blocking Messages answer: the whole generation drained into thinking, text and tool_use
// blocks, the text cut at the earliest stop sequence when no tool was called, and one
// "message" body sent.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessel/server/completion/completion.h"
#include "tessel/server/tool_parser/tool_parser.h"

namespace tessel::server::anthropic {

// The content and ending of a finished answer.
struct MessagesReply {
  std::string id;  // "msg_" and the request id
  std::string model;
  std::string thinking;
  std::string text;
  std::vector<ParsedToolCall> calls;
  std::string stop_reason;
  std::optional<std::string> stop_sequence;
  uint32_t input_tokens = 0;
  uint32_t output_tokens = 0;
};

// The "message" body: a thinking block when there was reasoning, a text block (left out only
// when tools were called and there is no text), a tool_use block per call; compact JSON.
std::string to_json(const MessagesReply& reply);

// 200 with the answer, or the engine's error answer; never fails otherwise.
HttpResponse generate_blocking(completion::CompletionJob job);

}  // namespace tessel::server::anthropic
