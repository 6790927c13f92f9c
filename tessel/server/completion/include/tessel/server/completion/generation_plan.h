#pragma once
// What every generation endpoint (chat completions, messages) decides the same way once it
// knows the model, the prompt and what the client asked of the answer: the decoding constraint
// a forced tool call or a JSON response format needs, how much the model may reason before a
// constrained answer, and how many tokens the context leaves for the answer.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "common/result.h"
#include "tessel/models/constraint/constraint.h"
#include "tessel/server/engine/types.h"
#include "tessel/server/http/route.h"
#include "tessel/server/registry/registry.h"

namespace tessel::server::completion {

// The schema that holds generation to one call of a tool: none for Auto and None; for Required
// the one tool's schema, or "oneOf" over all tools; for Named the first tool of that name, or
// none when no tool has it. The definitions of the tools' parameters stand in its root "$defs",
// renamed per tool. `tools` is not empty.
std::optional<nlohmann::ordered_json> tool_choice_to_schema(const engine::NormalizedToolChoice& choice,
                                             std::span<const engine::NormalizedTool> tools);

struct ConstraintPlan {
  std::unique_ptr<models::ConstraintEngine> constraint;
  std::shared_ptr<std::atomic<bool>> thinking_flag;  // the constraint's reasoning flag
  bool bare_json = false;                            // a tool choice forces one bare JSON call
};

// A JSON schema that cannot be enforced: the answer's error type and message (400, counted in
// no category).
struct SchemaRefusal {
  std::string type;
  std::string message;
};

// The constraint a tool choice (first) or the response format asks for. A tool choice of
// Required or Named with tools forces one bare JSON call; a JSON object or JSON schema format
// holds the answer to JSON. Without the model's tokenizer the tool choice goes unconstrained
// and a JSON format gets an allow-all constraint. Refuses only a schema it cannot compile, a
// forced call's as well as a format's.
common::Result<ConstraintPlan, SchemaRefusal> plan_decoding_constraint(
    const ModelEntry& entry, const std::vector<engine::NormalizedTool>& tools,
    const std::optional<engine::NormalizedToolChoice>& tool_choice,
    const std::optional<engine::NormalizedResponseFormat>& response_format);

// Whether the tool choice forces one call of a declared tool and the model's tokenizer can hold
// the output to it: such a request renders its prompt with the reasoning already closed.
bool forces_tool_call(const ModelEntry& entry, const std::vector<engine::NormalizedTool>& tools,
                      const std::optional<engine::NormalizedToolChoice>& tool_choice);

// How the model may reason before its answer.
struct ReasoningPlan {
  std::optional<bool> enable_thinking;  // what the chat template renders with
  std::optional<uint32_t> budget;       // reasoning tokens before the end marker is forced
  std::optional<uint32_t> end_id;       // the end marker forced when the budget is spent
};

// Reasoning around a constrained answer, so that the answer is always the forced call or JSON:
// a forced tool call closes the reasoning at once (the template renders it closed); a JSON
// answer follows at most `output_limit` / 2 reasoning tokens (or the request's smaller budget).
// Without a constraint the request's own settings stand.
ReasoningPlan plan_reasoning(const ModelEntry& entry, const ConstraintPlan& constraint,
                             std::optional<bool> enable_thinking, std::optional<uint32_t> thinking_budget,
                             const std::optional<std::string>& thinking_end_token, uint32_t output_limit);

// The output limit cut to what the context leaves after the prompt: a generation that reaches
// the context's end stops there by length. The error is the refusal of a prompt that alone does
// not fit: "prompt has {} tokens, max_ctx is {}".
common::Result<uint32_t, std::string> fit_output_to_context(uint64_t prompt_tokens, uint64_t context_limit,
                                                            uint32_t output_limit);

// The request's "max_ctx", else the loaded model's limit, else no limit.
uint64_t effective_context_limit(const AppState& state, std::string_view model_id,
                                 std::optional<uint32_t> max_ctx);

}  // namespace tessel::server::completion
