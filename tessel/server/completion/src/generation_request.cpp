/*
 * Copies the finished plans of a completion into the engine's request, then works out how the
 * answer's text is to be parsed. take_plans() moves the constraint out of its plan but leaves the
 * plan's flags, so parser_mode() can still read them afterwards.
 */
#include "tessel/server/completion/generation_request.h"

namespace tessel::server::completion {

void take_plans(const AppState& state, const Session& session, const ToolPlan& tools, ConstraintPlan& constraint,
                const ReasoningPlan& reasoning, engine::GenerationRequest& request) {
  request.session_id = session.id;
  request.prompt_cache_slots = session.slot_hint;
  // An empty list leaves request.tools as it was instead of storing an empty one.
  if (!tools.tools.empty()) request.tools = tools.tools;
  request.tool_choice = tools.choice;
  request.tool_markers = tools.active;
  request.enable_thinking = reasoning.enable_thinking;
  request.thinking_budget = reasoning.budget;
  request.think_end_id = reasoning.end_id;
  request.constraint = std::move(constraint.constraint);
  request.thinking_flag = constraint.thinking_flag;
  if (state.drainer.has_drainer()) request.telemetry.drainer = state.drainer;
  request.telemetry.itl_ring = state.itl_ring;
  request.telemetry.event_recorder = state.event_recorder;
}

ParserMode parser_mode(const ConstraintPlan& constraint, const ToolPlan& tools,
                       const engine::GenerationRequest& request) {
  ParserMode parser;
  // Bare JSON goes before the tool format: even with tools active, the parser keeps its default
  // format here.
  if (constraint.bare_json) {
    parser.bare_json = true;
    parser.json_output = true;
    return parser;
  }
  if (tools.active) parser.format = tools.format;
  using Kind = engine::NormalizedResponseFormat::Kind;
  parser.json_output = request.response_format && request.response_format->kind != Kind::Text;
  return parser;
}

}  // namespace tessel::server::completion
