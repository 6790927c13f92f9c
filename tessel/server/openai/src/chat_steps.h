#pragma once
// What the chat completions protocol checks of a request before the shared order takes it,
// and the engine's forms of its tools, tool choice and response format. A check that refuses
// returns the counted refusal as its error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "tessel/kv-quant/quant.h"
#include "tessel/server/engine/types.h"
#include "tessel/server/http/route.h"
#include "tessel/server/openai/normalize.h"
#include "tessel/server/openai/request.h"

namespace tessel::server::openai::chat {

inline constexpr const char* kTarget = "tessel_server::openai::chat";

template <class T>
using StepResult = common::Result<T, HttpResponse>;

// Counts the refusal in its category (none: not counted) and builds its error body.
HttpResponse refuse(const AppState& state, std::optional<ApiError> category, int status, std::string_view type,
                    std::string_view message);

// What the parameter checks leave for the generation.
struct CheckedSettings {
  std::optional<kv_quant::KvQuant> kv_quant;
  std::optional<uint32_t> max_ctx;
  std::optional<size_t> image_max_tokens;
  uint32_t top_logprobs = 0;  // alternatives per token; 0 without "logprobs"
  std::optional<uint32_t> max_tokens;  // "max_tokens", else "max_completion_tokens"
  LogitBias logit_bias;
  engine::RequestPriority priority = engine::RequestPriority::standard;  // from "service_tier"
};

// Rejected keys, ranges, per-request KV settings, the remaining checks and the input bounds.
StepResult<CheckedSettings> check_request(const AppState& state, const ChatCompletionsRequest& request);

// The tools in order, each field by field.
std::vector<engine::NormalizedTool> normalized_tools(const ChatCompletionsRequest& request);
// "none" is None, "required" Required, any other mode Auto, a function object Named.
std::optional<engine::NormalizedToolChoice> normalized_tool_choice(const ChatCompletionsRequest& request);
// The response format by kind, with a JSON schema's name, schema and strictness.
std::optional<engine::NormalizedResponseFormat> normalized_response_format(const ChatCompletionsRequest& request);

// The text of the first "system" message; "" for one without content.
std::optional<std::string> system_prompt_of(const ChatCompletionsRequest& request);

}  // namespace tessel::server::openai::chat
