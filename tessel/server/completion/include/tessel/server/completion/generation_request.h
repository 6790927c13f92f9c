#pragma once
// The plans a generation route settled, moved into its request in one place: the session,
// the tools, the constraint and the reasoning, with the server's telemetry handles; and how
// the request's answer is read.

#include "tessel/server/completion/completion.h"
#include "tessel/server/completion/generation_plan.h"
#include "tessel/server/completion/session.h"
#include "tessel/server/completion/tools.h"
#include "tessel/server/engine/types.h"
#include "tessel/server/http/route.h"

namespace tessel::server::completion {

// Sets the session id and its slot hint, the tools (declared only when there are some), the
// tool choice and marker flag, the reasoning settings, the constraint engine (moved: it leaves
// `constraint`, whose other members stay readable) and the telemetry handles of `state`.
// Nothing else of `request` changes.
void take_plans(const AppState& state, const Session& session, const ToolPlan& tools, ConstraintPlan& constraint,
                const ReasoningPlan& reasoning, engine::GenerationRequest& request);

// How the answer of `request` is read: a forced call's bare JSON (as JSON), else a tool-call
// parser while the tools are active, and JSON when the response format asks for it.
ParserMode parser_mode(const ConstraintPlan& constraint, const ToolPlan& tools,
                       const engine::GenerationRequest& request);

}  // namespace tessel::server::completion
