#pragma once
// The steps of the chat handler, in the order it runs them. A step that can refuse returns the
// counted refusal as its error.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "tessel/kv-quant/quant.h"
#include "tessel/models/constraint/constraint.h"
#include "tessel/server/async/cancel.h"
#include "tessel/server/engine/types.h"
#include "tessel/server/http/route.h"
#include "tessel/server/completion/generation_plan.h"
#include "tessel/server/completion/tools.h"
#include "tessel/server/openai/normalize.h"
#include "tessel/server/openai/request.h"
#include "tessel/server/registry/registry.h"
#include "tessel/server/tool_parser/tool_parser.h"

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

using completion::ToolPlan;

ToolPlan plan_tools(const ChatCompletionsRequest& request, const ModelEntry* entry);

// The text of the first "system" message; "" for one without content.
std::optional<std::string> system_prompt_of(const ChatCompletionsRequest& request);

// Template render and encode on a blocking worker: the prompt ids, or the refusal. Waits
// within `cancel`; a cancelled wait gives the empty refusal of a request already answered.
StepResult<std::vector<uint32_t>> run_prompt_pipeline(const AppState& state, const ChatCompletionsRequest& request,
                                                      const ModelEntry& entry, const ToolPlan& tools,
                                                      std::optional<bool> enable_thinking,
                                                      const common::CancelFlag& cancel);

// Request, then server default (temperature only), then the model's generation_config.json,
// then the fixed defaults; logged with the sources. The seed, the log-probabilities asked for
// and the logit bias (moved out of `settings`) join them.
completion::Sampling resolve_sampling(const AppState& state, const ChatCompletionsRequest& request, const ModelEntry& entry,
                          CheckedSettings& settings);

struct ChatConstraint {
  std::optional<engine::NormalizedResponseFormat> response_format;
  completion::ConstraintPlan plan;
};

// The response format, and the constraint that a tool choice (first) or the response format
// asks for. Refuses only a JSON schema that cannot be compiled (uncounted).
StepResult<ChatConstraint> plan_constraint(const AppState& state, const ChatCompletionsRequest& request,
                                           const ModelEntry& entry, const ToolPlan& tools);

}  // namespace tessel::server::openai::chat
