#include "tessel/server/anthropic/route.h"

#include <chrono>

#include "common/float_format.h"
#include "common/json_write.h"
#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/server/anthropic/blocking.h"
#include "tessel/server/anthropic/checks.h"
#include "tessel/server/anthropic/conversation.h"
#include "tessel/server/anthropic/errors.h"
#include "tessel/server/anthropic/request.h"
#include "tessel/server/anthropic/streaming.h"
#include "tessel/server/bounds/bounds.h"
#include "tessel/server/completion/generation_plan.h"
#include "tessel/server/completion/generation_request.h"
#include "tessel/server/completion/prompt_pipeline.h"
#include "tessel/server/completion/session.h"
#include "tessel/server/completion/tools.h"
#include "tessel/server/http/errors.h"
#include "tessel/server/logged_json/logged_json.h"

namespace tessel::server::anthropic {
namespace {

constexpr const char* kTarget = "tessel_server::anthropic::route";

using common::LogLevel;

template <class T>
using StepResult = common::Result<T, HttpResponse>;

// Counts the refusal in its category and builds its error body.
HttpResponse refuse(const AppState& state, ApiError category, int status, std::string_view type,
                    std::string_view message) {
  state.errors->add(category);
  return error_response(status, type, message);
}

HttpResponse bad_request(const AppState& state, std::string_view message) {
  return refuse(state, ApiError::BadRequest, 400, "invalid_request_error", message);
}

void log_ignored_fields(const MessagesRequest& r) {
  if (!common::log_enabled(LogLevel::Debug)) return;
  for (const auto& [key, value] : r.extra.items()) {
    common::log(LogLevel::Debug, kTarget, "messages: ignoring unknown request field", {{"field", key}});
  }
  if (r.metadata) {
    COMMON_LOG(LogLevel::Debug, kTarget, "messages: ignoring metadata",
               {{"metadata", common::json::dump(*r.metadata)}});
  }
}

using completion::ToolPlan;

StepResult<ToolPlan> plan_tools(const AppState& state, const MessagesRequest& r, const ModelEntry* entry) {
  ToolPlan plan;
  plan.tools = normalized_tools(r);
  auto choice = map_tool_choice(r.tool_choice);
  if (!choice.ok()) return common::fail(bad_request(state, choice.error()));
  plan.choice = std::move(choice).value();
  // A missing entry is refused next; its tools are left as they are.
  completion::plan_template_tools(plan, entry, entry == nullptr || entry->tools_supported, r.model, kTarget,
                                  "A5.5: tools requested but no parser for this arch; passthrough");
  return plan;
}

StepResult<std::vector<uint32_t>> prompt_ids(const AppState& state, const MessagesRequest& r, const ModelEntry& entry,
                                             std::vector<completion::OwnedTplMessage> conversation,
                                             const ToolPlan& tools, std::optional<bool> enable_thinking,
                                             const common::CancelFlag& cancel) {
  auto ids = completion::render_prompt_ids(state, entry, std::move(conversation), tools.template_tools,
                                           enable_thinking, cancel);
  if (ids.ok()) return std::move(ids).value();
  using Stage = completion::PromptFailure::Stage;
  const completion::PromptFailure& failure = ids.error();
  switch (failure.stage) {
    case Stage::Cancelled:
      // The request's time limit passed or its client left; nobody reads this answer.
      return common::fail(error_response(408, "timeout", failure.message));
    case Stage::Crashed:
      common::log(LogLevel::Warn, kTarget, "prompt pipeline task panicked",
                  {{"model_id", r.model}, {"error", failure.message}});
      return common::fail(
          refuse(state, ApiError::Internal, 500, "internal_server_error", "prompt pipeline task panicked"));
    case Stage::Render:
      common::log(LogLevel::Warn, kTarget, "chat_template render failed",
                  {{"model_id", r.model}, {"error", failure.message}});
      break;
    case Stage::Encode:
      common::log(LogLevel::Warn, kTarget, "tokenizer encode failed",
                  {{"model_id", r.model}, {"error", failure.message}});
      break;
  }
  return common::fail(refuse(state, ApiError::Upstream, 503, "service_unavailable_error", failure.message));
}

completion::SamplingSources resolve_sampling(const AppState& state, const MessagesRequest& r,
                                             const ModelEntry& entry) {
  const auto s =
      completion::resolve_sampling_sources(state.default_temperature, entry.generation_config.get(),
                                           completion::SamplingAsked{r.temperature, r.top_p, r.top_k, std::nullopt});
  if (common::log_enabled(LogLevel::Debug)) {
    common::log(LogLevel::Debug, kTarget, "messages: resolved sampling params",
                {{"model_id", r.model},
                 {"temperature", common::format_f32_plain(s.temperature)},
                 {"temperature_source", s.temperature_source},
                 {"top_p", common::format_f32_plain(s.top_p)},
                 {"top_p_source", s.top_p_source},
                 {"top_k", std::to_string(s.top_k)}});
  }
  return s;
}

HttpResponse run_messages(const AppState& state, const RouteRequest& route, MessagesRequest r) {
  const HttpRequest& http = route.http;
  const common::CancelFlag& cancel = route.cancel;
  // Start.
  const auto start = std::chrono::steady_clock::now();
  const std::string* request_id_header = http.header("x-request-id");
  const std::string request_id =
      resolve_request_id(request_id_header ? std::optional<std::string_view>(*request_id_header) : std::nullopt);
  common::log(LogLevel::Info, kTarget, "messages: incoming request",
              {{"request_id", request_id}, {"route", "messages"}});
  log_ignored_fields(r);
  const std::string& model_id = r.model;

  // Parameters, bounds, the conversation's blocks.
  if (auto message = parameter_refusal(r)) return bad_request(state, *message);
  if (auto bounds = check_messages_bounds(r); !bounds.ok()) {
    state.errors->add(ApiError::BadRequest);
    return bounds.error().response();
  }
  const std::optional<std::string> system_text = system_text_of(r);
  auto conversation = template_messages(r, system_text);
  if (!conversation.ok()) return bad_request(state, conversation.error());

  // Tools, the model, the prompt.
  const ModelEntry* entry = state.registry->get(model_id);
  auto planned = plan_tools(state, r, entry);
  if (!planned.ok()) return std::move(planned).error();
  ToolPlan tools = std::move(planned).value();
  if (auto refusal =
          completion::unready_model_refusal(state, model_id, entry, "service_unavailable_error", kTarget)) {
    return refuse(state, refusal->category, refusal->status, refusal->type, refusal->message);
  }
  std::optional<bool> enable_thinking = state.enable_thinking;
  // A forced call is the whole answer: the template renders the reasoning already closed.
  if (completion::forces_tool_call(*entry, tools.tools, tools.choice)) enable_thinking = false;
  auto prompt = prompt_ids(state, r, *entry, std::move(conversation).value(), tools, enable_thinking, cancel);
  if (!prompt.ok()) return std::move(prompt).error();
  std::vector<uint32_t> ids = std::move(prompt).value();
  const uint64_t prompt_tokens = ids.size();
  COMMON_LOG(
      LogLevel::Debug, kTarget, "prompt pipeline complete",
      {{"model_id", model_id}, {"prompt_token_count", std::to_string(prompt_tokens)}, {"template_used", "true"}});
  record_metric(state.event_recorder, "prompt_tokens", model_id, entry->path_text, static_cast<double>(prompt_tokens));

  // Output cap, session, sampling, the forced call's constraint.
  auto max_tokens = enforce_max_tokens_cap(r.max_tokens, state.max_tokens_cap);
  if (!max_tokens.ok()) return bad_request(state, max_tokens.error());
  const completion::Session session =
      completion::touch_session(state, http, model_id, kTarget, "messages: session cache lookup");
  const completion::SamplingSources sampling = resolve_sampling(state, r, *entry);
  if (common::log_enabled(LogLevel::Debug)) {
    common::log(LogLevel::Debug, kTarget, "messages: tools parsed, injected into template",
                {{"model_id", model_id},
                 {"tool_count", std::to_string(tools.tools.size())},
                 {"tool_choice", tools.choice ? "Some(" + tools.choice->debug_text() + ")" : "None"}});
  }
  auto constrained = completion::plan_decoding_constraint(*entry, tools.tools, tools.choice, std::nullopt);
  if (!constrained.ok()) {
    return error_response(400, constrained.error().type, constrained.error().message);
  }
  completion::ConstraintPlan constraint = std::move(constrained).value();
  const completion::ReasoningPlan reasoning = completion::plan_reasoning(*entry, constraint, enable_thinking,
                                                                         std::nullopt, std::nullopt, max_tokens.value());

  engine::GenerationRequest request = completion::build_generation_request(
      state,
      {model_id, std::move(ids), max_tokens.value(), sampling.sampling(),
       r.stop_sequences.value_or(std::vector<std::string>{}), system_text, r.stream},
      session, tools, constraint, reasoning);

  // Load; the decode lease comes with the model.
  auto ensured = state.ensure_loaded(model_id);
  if (!ensured.ok()) return refuse(state, ApiError::Upstream, 503, "service_unavailable_error", ensured.error());
  EnsuredModel model = std::move(ensured).value();

  // Context: the prompt must fit, and the answer gets what the context leaves.
  auto fitted =
      completion::fit_output_to_context(prompt_tokens, state.effective_max_ctx_for(model_id), request.max_tokens);
  if (!fitted.ok()) return refuse(state, ApiError::ContextOverflow, 400, "context_length_exceeded", fitted.error());
  request.max_tokens = fitted.value();

  // How the answer is read.
  const completion::ParserMode parser = completion::parser_mode(constraint, tools, request);

  // Admission, GPU queue, replay eligibility, dispatch.
  auto admitted = completion::admit_job(
      state, route, std::move(request), std::move(model),
      completion::JobSettings{model_id, request_id, start, parser,
                              "admission rejected by anticipatory SLA controller (anthropic)"});
  if (!admitted.ok()) return in_protocol_terms(std::move(admitted).error());
  completion::CompletionJob job = std::move(admitted).value();
  return r.stream ? generate_streaming(std::move(job)) : generate_blocking(std::move(job));
}

}  // namespace

HttpResponse messages(AppState state, RouteRequest& route) {
  auto extracted = LoggedJson<MessagesRequest>::from_request(route.http, read_messages_request);
  if (!extracted.ok()) return std::move(extracted).error();
  return run_messages(state, route, std::move(extracted)->value);
}

}  // namespace tessel::server::anthropic
