#pragma once
// The generation request of a chat route, built in one place from what the route settled: the
// prompt, the output limit, the sampler's records and stop strings, and the session, tool,
// constraint and reasoning plans, with the server's telemetry handles; and how its answer is
// read.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessel/models/sampler/sampler.h"
#include "tessel/server/completion/completion.h"
#include "tessel/server/completion/generation_plan.h"
#include "tessel/server/completion/session.h"
#include "tessel/server/completion/tools.h"
#include "tessel/server/engine/types.h"
#include "tessel/server/http/route.h"

namespace tessel::server::completion {

// What a route settled about the generation itself, before the plans.
struct RequestCore {
  std::string model_id;
  std::vector<uint32_t> prompt_ids;
  uint32_t max_tokens = 0;
  Sampling sampling;
  std::vector<std::string> stop;
  std::optional<std::string> system_prompt;
  bool stream = false;
};

// The request both routes send: `core` and the plans moved in (the constraint engine leaves
// `constraint`, its other members stay readable), the telemetry handles from `state`. What
// only one protocol asks for (media, response format, per-request overrides) the route sets
// afterwards.
engine::GenerationRequest build_generation_request(const AppState& state, RequestCore core,
                                                   const Session& session, const ToolPlan& tools,
                                                   ConstraintPlan& constraint, const ReasoningPlan& reasoning);

// How the answer of `request` is read: a forced call's bare JSON (as JSON), else a tool-call
// parser while the tools are active, and JSON when the response format asks for it.
ParserMode parser_mode(const ConstraintPlan& constraint, const ToolPlan& tools,
                       const engine::GenerationRequest& request);

}  // namespace tessel::server::completion
