#pragma once
// POST /v1/chat/completions: reads and checks the request, renders the conversation through
// the model's chat template, resolves sampling, builds the decoding constraint a tool choice
// or response format asks for, loads the model, passes the admission gates and hands the
// generation to the blocking or the streamed answer. Every refusal on the way is an
// OpenAI-style error body, counted in its error category.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessel/server/http/route.h"
#include "tessel/server/registry/registry.h"
#include "tessel/server/tool_parser/tool_parser.h"

namespace tessel::server::openai {

HttpResponse chat_completions(AppState state, RouteRequest& request);

// The "function" "name" of each tool object that has one as a string, in order.
std::vector<std::string> tool_names(const std::vector<nlohmann::ordered_json>& tools);

// The model's tool-call format from its chat template source and architecture; none without
// an entry.
std::optional<ToolCallFormat> tool_call_format_of(const ModelEntry* entry);

// The entry's snapshot folder, or none.
std::optional<std::filesystem::path> snapshot_path_of(const ModelEntry* entry);

// The id forced when a thinking budget is spent: the last id of the end marker's encoding
// ("thinking_end_token", else "<channel|>" for Gemma 4, else "</think>"); none without a budget,
// a model tokenizer or an encoding.
std::optional<uint32_t> end_of_thinking_token(std::optional<uint32_t> budget, const ModelEntry* entry,
                                              const std::optional<std::string>& end_token);

// The request's "max_ctx", else the loaded model's limit, else no limit.
uint64_t effective_context_limit(const AppState& state, std::string_view model_id, std::optional<int32_t> max_ctx);

}  // namespace tessel::server::openai
