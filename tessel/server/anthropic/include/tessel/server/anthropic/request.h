#pragma once
// The body of POST /v1/messages as typed records, read strictly: keys matched exactly, values
// of the declared JSON type, missing and repeated fields refused, null taken as absent for the
// optional members (never for "stream"), content blocks and tool schemas kept as sent, and
// unknown top-level keys gathered for the handler to log.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_strict.h"
#include "tessel/server/completion/content.h"
#include "tessel/server/completion/sampling.h"

namespace tessel::server::anthropic {

using RawJson = nlohmann::ordered_json;

// A turn's content: its whole text, or its content blocks kept unvalidated. as_text() joins
// the "text" of the text blocks.
struct AnthropicContent : completion::MessageContent {};

// The system prompt, in the same two shapes.
struct AnthropicSystem : completion::MessageContent {};

struct AnthropicMessage {
  std::string role;  // passed to the chat template as it is
  AnthropicContent content;
};

struct AnthropicTool {
  std::string name;
  std::optional<std::string> description;
  RawJson input_schema;  // JSON null when absent
};

struct AnthropicToolChoice {
  std::string type;  // the handler judges it
  std::optional<std::string> name;
};

struct MessagesRequest {
  std::string model;
  uint32_t max_tokens = 0;
  std::vector<AnthropicMessage> messages;
  std::optional<AnthropicSystem> system;
  completion::SamplingAsked sampling;  // "temperature", "top_p" and "top_k"
  std::optional<std::vector<AnthropicTool>> tools;
  std::optional<AnthropicToolChoice> tool_choice;
  std::optional<std::vector<std::string>> stop_sequences;
  bool stream = false;
  std::optional<RawJson> metadata;
  // Every other top-level key with its value; a repeated key keeps its last value.
  RawJson extra = RawJson::object();
};

// Reads a whole body; the error carries the path of the failing value.
common::json::JsonResult<MessagesRequest> read_messages_request(std::string_view body);

}  // namespace tessel::server::anthropic
