#include "tessel/server/openai/chat.h"

#include <chrono>

#include "chat_steps.h"
#include "common/float_format.h"
#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/server/bounds/bounds.h"
#include "tessel/server/completion/generation_request.h"
#include "tessel/server/completion/prompt_pipeline.h"
#include "tessel/server/engine/image_prompt.h"
#include "tessel/server/http/errors.h"
#include "tessel/server/image_io/image_io.h"
#include "tessel/server/logged_json/logged_json.h"
#include "tessel/server/openai/generate.h"
#include "tessel/server/openai/streaming.h"
#include "tessel/server/retry/retry.h"

namespace tessel::server::openai {

using namespace completion;
namespace {

using common::LogLevel;
using namespace chat;

constexpr uint32_t kDefaultMaxTokens = 512;

std::optional<std::string_view> header_of(const HttpRequest& http, std::string_view name) {
  if (const std::string* value = http.header(name)) return std::string_view(*value);
  return std::nullopt;
}

// Parts the model cannot read are the client's mistake, answered before the request queues.
std::optional<HttpResponse> refuse_media(const AppState& state, const std::string& model_id,
                                         const engine::Generator& generator, const engine::GenerationRequest& request) {
  const char* part = !request.images.empty() && !generator.accepts_images() ? "image_url"
                     : !request.audio_clips.empty() && !generator.accepts_audio() ? "input_audio"
                                                                                   : nullptr;
  if (part == nullptr) return std::nullopt;
  return refuse(state, ApiError::BadRequest, 400, "invalid_request_error",
                "model '" + model_id + "' does not take \"" + part + "\" content parts (it reads text only); send "
                "the message without them");
}

HttpResponse run_chat(const AppState& state, const RouteRequest& route, ChatCompletionsRequest r) {
  const HttpRequest& http = route.http;
  const common::CancelFlag& cancel = route.cancel;
  // 1. Start.
  const auto start = std::chrono::steady_clock::now();
  const std::string request_id = resolve_request_id(header_of(http, "x-request-id"));
  common::log(LogLevel::Info, kTarget, "chat_completions: incoming request",
              {{"request_id", request_id}, {"route", "chat_completions"}});
  const std::string& model_id = r.model;

  // 2-6. Parameters and bounds.
  auto checked = check_request(state, r);
  if (!checked.ok()) return std::move(checked).error();
  CheckedSettings settings = std::move(checked).value();

  // 7-9. Tools, thinking.
  const ModelEntry* entry = state.registry->get(model_id);
  ToolPlan tools = plan_tools(r, entry);
  std::optional<bool> enable_thinking = r.enable_thinking ? r.enable_thinking : state.enable_thinking;

  // 10. Prompt pipeline.
  if (auto refusal = unready_model_refusal(state, model_id, entry, "service_unavailable", kTarget)) {
    return refuse(state, refusal->category, refusal->status, refusal->type, refusal->message);
  }
  if (auto outside = logit_bias_outside_vocabulary(settings.logit_bias, *entry->tokenizer)) {
    return refuse(state, ApiError::BadRequest, 400, "invalid_request_error", *outside);
  }
  if (forces_tool_call(*entry, tools.tools, tools.choice)) enable_thinking = false;
  auto prompt = run_prompt_pipeline(state, r, *entry, tools, enable_thinking, cancel);
  if (!prompt.ok()) return std::move(prompt).error();
  std::vector<uint32_t> prompt_ids = std::move(prompt).value();
  const uint64_t prompt_tokens = prompt_ids.size();
  COMMON_LOG(LogLevel::Debug, kTarget, "prompt pipeline complete",
             {{"model_id", model_id}, {"prompt_token_count", std::to_string(prompt_tokens)}, {"template_used", "true"}});
  record_metric(state.event_recorder, "prompt_tokens", model_id, entry->path_text, static_cast<double>(prompt_tokens));

  // 11. Output cap.
  auto max_tokens = enforce_max_tokens_cap(settings.max_tokens.value_or(kDefaultMaxTokens), state.max_tokens_cap);
  if (!max_tokens.ok()) return refuse(state, ApiError::BadRequest, 400, "invalid_request_error", max_tokens.error());

  // 12-13. Session, sampling.
  Session session = touch_session(state, http, model_id, kTarget, "chat_completions: session cache lookup");
  Sampling sampling = resolve_sampling(state, r, *entry, settings);

  // 14-16. Tools, response format, constraint.
  if (common::log_enabled(LogLevel::Debug)) {
    common::log(LogLevel::Debug, kTarget, "chat_completions: tools parsed, injected into template",
                {{"model_id", model_id},
                 {"tool_count", std::to_string(tools.tools.size())},
                 {"tool_choice", tools.choice ? "Some(" + tools.choice->debug_text() + ")" : "None"}});
  }
  auto constrained = plan_constraint(state, r, *entry, tools);
  if (!constrained.ok()) return std::move(constrained).error();
  ChatConstraint constraint = std::move(constrained).value();
  const ReasoningPlan reasoning = plan_reasoning(*entry, constraint.plan, enable_thinking, r.thinking_budget,
                                                 r.thinking_end_token, max_tokens.value());

  // 17-18. Content parts; the generation request.
  RequestMedia media = extract_request_media(r.messages);
  if (common::log_enabled(LogLevel::Debug)) {
    common::log(LogLevel::Debug, kTarget, "content-part extraction",
                {{"image_count", std::to_string(media.images.size())}, {"audio_count", std::to_string(media.audio.size())}});
  }
  if (auto bound = check_images(media.images.size()); !bound.ok()) {
    state.errors->add(ApiError::BadRequest);
    return bound.error().response();
  }
  for (size_t i = 0; i < media.images.size(); ++i) {
    if (auto refusal = image_io::client_reference_refusal(media.images[i].text)) {
      return refuse(state, ApiError::BadRequest, 400, "invalid_request_error",
                    "image " + std::to_string(i) + ": " + *refusal);
    }
  }
  engine::GenerationRequest request = build_generation_request(
      state,
      {model_id, std::move(prompt_ids), max_tokens.value(), std::move(sampling),
       r.stop ? r.stop->to_list() : std::vector<std::string>{}, system_prompt_of(r), r.stream},
      session, tools, constraint.plan, reasoning);
  for (auto& image : media.images) request.images.push_back(std::move(image.text));
  request.audio_clips = std::move(media.audio);
  request.thinking_start_token = r.thinking_start_token;
  request.thinking_end_token = r.thinking_end_token;
  request.response_format = constraint.response_format;
  request.kv_quant = settings.kv_quant;
  request.max_ctx = settings.max_ctx;
  request.image_max_tokens = settings.image_max_tokens;

  // 19-20. Load; the decode lease comes with the model.
  auto ensured = state.ensure_loaded(model_id);
  if (!ensured.ok()) return refuse(state, ApiError::Upstream, 503, "service_unavailable", ensured.error());
  EnsuredModel model = std::move(ensured).value();
  if (auto refusal = refuse_media(state, model_id, *model.generator, request)) return std::move(*refusal);
  // The pictures' soft tokens are part of the prompt for the context, admission and usage.
  auto image_tokens = model.generator->image_prompt_tokens(request);
  if (!image_tokens.ok()) {
    return refuse(state, ApiError::BadRequest, 400, "invalid_request_error", image_tokens.error());
  }
  request.image_prompt_tokens = image_tokens.value();

  // 21. Context.
  const uint64_t ctx_limit = effective_context_limit(state, model_id, r.max_ctx);
  auto fitted = fit_output_to_context(engine::prompt_token_count(request), ctx_limit, request.max_tokens);
  if (!fitted.ok()) return refuse(state, ApiError::ContextOverflow, 400, "context_length_exceeded", fitted.error());
  request.max_tokens = fitted.value();

  // 22. How the answer is read.
  const ParserMode parser = parser_mode(constraint.plan, tools, request);

  // 23-26. Admission, GPU queue, replay eligibility, dispatch.
  auto admitted = admit_job(state, route, std::move(request), std::move(model),
                            JobSettings{model_id, request_id, start, parser,
                                        "admission rejected by anticipatory SLA controller", settings.priority});
  if (!admitted.ok()) return std::move(admitted).error();
  CompletionJob job = std::move(admitted).value();
  job.context.include_usage = r.stream_options && r.stream_options->include_usage;
  return r.stream ? generate_streaming(std::move(job)) : generate_blocking(std::move(job));
}

}  // namespace

HttpResponse chat_completions(AppState state, RouteRequest& route) {
  auto extracted = LoggedJson<ChatCompletionsRequest>::from_request(route.http, read_chat_request);
  if (!extracted.ok()) return std::move(extracted).error();
  return run_chat(state, route, std::move(extracted)->value);
}

}  // namespace tessel::server::openai
