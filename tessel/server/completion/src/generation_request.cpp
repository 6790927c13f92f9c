#include "tessel/server/completion/generation_request.h"

namespace tessel::server::completion {

engine::GenerationRequest build_generation_request(const AppState& state, RequestCore core,
                                                   const Session& session, const ToolPlan& tools,
                                                   ConstraintPlan& constraint, const ReasoningPlan& reasoning) {
  engine::GenerationRequest request;
  request.model_id = std::move(core.model_id);
  request.prompt_ids = std::move(core.prompt_ids);
  request.max_tokens = core.max_tokens;
  request.sampling = core.sampling.params;
  request.penalties = std::move(core.sampling.penalties);
  request.stop = std::move(core.stop);
  request.stream = core.stream;
  request.system_prompt = std::move(core.system_prompt);
  request.session_id = session.id;
  request.prompt_cache_slots = session.slot_hint;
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
  return request;
}

ParserMode parser_mode(const ConstraintPlan& constraint, const ToolPlan& tools,
                       const engine::GenerationRequest& request) {
  ParserMode parser;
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
