#pragma once
// The body of POST /v1/chat/completions as typed records, read strictly: keys matched
// exactly, values of the declared JSON type, missing and repeated fields refused, unknown keys
// skipped inside nested records and gathered at the top level for the handler to judge.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_strict.h"
#include "tessel/server/completion/content.h"
#include "tessel/server/completion/sampling.h"

namespace tessel::server::openai {

using completion::MessageContent;
using completion::RawJson;

struct RequestToolCallFunction {
  std::string name;
  std::string arguments;  // JSON text as sent; empty when absent
};

struct RequestToolCall {
  std::optional<std::string> id;
  std::optional<std::string> type;
  RequestToolCallFunction function;
};

struct ChatMessage {
  std::string role;
  std::optional<MessageContent> content;
  std::optional<std::vector<RequestToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> name;
};

struct ToolFunction {
  std::string name;
  std::optional<std::string> description;
  RawJson parameters;  // JSON null when absent
};

struct Tool {
  std::string type;
  ToolFunction function;
};

struct NamedToolFunction {
  std::string name;
};

struct NamedToolChoice {
  std::string type;
  NamedToolFunction function;
};

// A mode ("auto", "none", "required", or any other text the handler judges) or a named function.
struct ToolChoice {
  std::variant<std::string, NamedToolChoice> value;
};

struct JsonSchemaSpec {
  std::string name;
  bool strict = false;
  RawJson schema;  // JSON null is a value here, not absence
  std::optional<std::string> description;
};

struct ResponseFormat {
  struct Text {};
  struct JsonObject {};
  struct JsonSchema {
    JsonSchemaSpec json_schema;
  };
  std::variant<Text, JsonObject, JsonSchema> value;
};

struct StreamOptions {
  bool include_usage = false;
};

// One stop string or several (possibly none).
struct StopSequences {
  std::variant<std::string, std::vector<std::string>> value;

  std::vector<std::string> to_list() const;
};

struct ChatCompletionsRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<StopSequences> stop;
  std::optional<std::vector<Tool>> tools;
  std::optional<ToolChoice> tool_choice;
  std::optional<ResponseFormat> response_format;
  std::optional<std::map<std::string, float>> logit_bias;  // token id in decimal text -> bias
  std::optional<std::string> thinking_start_token;
  std::optional<std::string> thinking_end_token;
  std::optional<std::string> kv_quant;
  // "temperature", "top_p", "top_k", "min_p", "presence_penalty", "frequency_penalty",
  // "repetition_penalty" and "seed".
  completion::SamplingAsked sampling;
  std::optional<uint32_t> max_tokens;
  // What current OpenAI clients send in place of "max_tokens"; read as it when that is absent.
  std::optional<uint32_t> max_completion_tokens;
  bool stream = false;
  std::optional<StreamOptions> stream_options;
  std::optional<bool> logprobs;
  std::optional<uint32_t> top_logprobs;
  std::optional<bool> enable_thinking;
  std::optional<uint32_t> thinking_budget;
  std::optional<int32_t> max_ctx;
  std::optional<uint32_t> image_max_tokens;
  std::optional<bool> echo;
  // "priority" puts the request ahead of the others waiting for the model and stops a running
  // generation of another tier; "auto", "default", "flex" and "scale" queue in arrival order.
  std::optional<std::string> service_tier;
  // Every top-level key not named above, with its value, in body order; a repeated unknown key
  // keeps its last value.
  RawJson extra_fields = RawJson::object();
};

// The handler's rule for unknown top-level keys, applied before any parameter check: a
// "functions" key (whatever its value) gives the refusal message, answered with 400 as an
// invalid request; every other unknown key is logged at debug level and ignored.
std::optional<std::string> refuse_unknown_fields(const ChatCompletionsRequest& request);

// Reads a request body. The error carries the first failure's message, the path of the failing
// value and the line and column where reading stopped; its kind tells bad JSON from a body of
// the wrong shape.
common::json::JsonResult<ChatCompletionsRequest> read_chat_request(std::string_view body);

}  // namespace tessel::server::openai
