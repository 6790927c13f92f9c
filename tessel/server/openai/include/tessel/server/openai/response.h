#pragma once
// What POST /v1/chat/completions sends back when a generation succeeds: the blocking answer,
// the streamed chunk and the records inside them, written as compact JSON with members in a
// fixed order; and the two builders that fill tool calls and log-probability entries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessel/server/engine/logprobs.h"
#include "tessel/server/tool_parser/tool_parser.h"
#include "tessel/tokenizer/tokenizer.h"

namespace tessel::server::openai {

struct ToolCallFunction {
  std::string name;
  std::string arguments;  // the arguments object as compact JSON text
};

// A tool call, whole, in a message or a delta.
struct ToolCall {
  uint32_t index = 0;  // position among the answer's tool calls
  std::string id;
  std::string type = "function";
  ToolCallFunction function;
};

// The generation engine carries each token's log-probability entry; the answer writes it.
using engine::ChatLogprobContent;
using engine::TopLogprob;
using engine::resolve_logprobs;

struct ChatLogprobs {
  std::vector<ChatLogprobContent> content;
};

struct Usage {
  uint32_t prompt_tokens = 0;
  uint32_t completion_tokens = 0;
  uint32_t total_tokens = 0;
};

struct ChoiceMessage {
  std::string role = "assistant";
  std::string content;  // always written; empty when the answer is only tool calls
  std::optional<std::string> reasoning_content;
  std::optional<std::vector<ToolCall>> tool_calls;
};

struct Choice {
  uint32_t index = 0;
  ChoiceMessage message;
  std::optional<std::string> finish_reason;  // null when absent
  std::optional<ChatLogprobs> logprobs;      // null when absent
};

struct ChatCompletionsResponse {
  std::string id;  // "chatcmpl-" and the request id
  std::string object = "chat.completion";
  uint64_t created = 0;
  std::string model;
  std::vector<Choice> choices;
  Usage usage;
};

// Each member is left out when absent; a delta with none is {}.
struct ChunkDelta {
  std::optional<std::string> role;
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::optional<std::vector<ToolCall>> tool_calls;
};

struct StreamChoice {
  uint32_t index = 0;
  ChunkDelta delta;
  std::optional<std::string> finish_reason;  // null when absent
  std::optional<ChatLogprobs> logprobs;      // null when absent
};

struct ChatCompletionChunk {
  std::string id;
  std::string object = "chat.completion.chunk";
  uint64_t created = 0;  // one value for the whole stream
  std::string model;
  std::vector<StreamChoice> choices;  // empty in the usage chunk
  std::optional<Usage> usage;         // left out when absent
};

std::string to_json(const ChatCompletionsResponse& response);
std::string to_json(const ChatCompletionChunk& chunk);
// Appends one record's JSON; the bodies above are built from these.
void append_json(std::string& out, const ToolCall& call);
void append_json(std::string& out, const ChatLogprobContent& entry);
void append_json(std::string& out, const Usage& usage);

// Whole seconds since the Unix epoch by the wall clock; 0 before the epoch.
uint64_t unix_seconds_now();

// A tool call the parser found, as the answer carries it at position `index`.
ToolCall to_response_tool_call(const ParsedToolCall& call, uint32_t index);

}  // namespace tessel::server::openai
