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

// The entry's snapshot folder, or none.
std::optional<std::filesystem::path> snapshot_path_of(const ModelEntry* entry);

}  // namespace tessel::server::openai
