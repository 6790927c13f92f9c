/*
 * Turns a chat request into what the generation needs: the prompt's token ids, the sampling
 * parameters with their penalties, and the plan for constrained decoding. The two steps that can
 * fail return a ready HTTP response as their error, so a caller can pass it on as it stands. No
 * state is kept between the steps, but resolve_sampling moves the logit bias out of the settings
 * it is given, so any other reader of that bias has to run before it.
 */
#include "chat_steps.h"
#include "common/float_format.h"
#include "common/json_write.h"
#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/server/completion/prompt_pipeline.h"
#include "tessel/server/engine/generator.h"
#include "tessel/server/http/errors.h"
#include "tessel/server/openai/chat.h"

namespace tessel::server::openai {

using namespace completion;
namespace {

}  // namespace

namespace chat {

using common::LogLevel;

// Copies the messages into the template's form, has render_prompt_ids render and encode them, and
// maps a failure to a status by its stage: cancelled gives 408, crashed 500, render or encode 503.
// The 408 is built by error_response directly, so it does not pass through the counting in refuse.
StepResult<std::vector<uint32_t>> run_prompt_pipeline(const AppState& state, const ChatCompletionsRequest& request,
                                                      const ModelEntry& entry, const ToolPlan& tools,
                                                      std::optional<bool> enable_thinking,
                                                      const common::CancelFlag& cancel) {
  std::vector<OwnedTplMessage> messages;
  messages.reserve(request.messages.size());
  for (const auto& message : request.messages) messages.push_back(to_template_message(message));
  auto ids = render_prompt_ids(state, entry, std::move(messages), tools.template_tools, enable_thinking, cancel);
  if (ids.ok()) return std::move(ids).value();
  const PromptFailure& failure = ids.error();
  switch (failure.stage) {
    case PromptFailure::Stage::Cancelled:
      // The request's time limit passed; its answer has been sent already.
      return common::fail(error_response(408, "timeout", failure.message));
    case PromptFailure::Stage::Crashed:
      // The failure's own message goes to the log only; the client gets the fixed text.
      common::log(LogLevel::Warn, kTarget, "prompt pipeline task panicked",
                  {{"model_id", request.model}, {"error", failure.message}});
      return common::fail(refuse(state, ApiError::Internal, 500, "internal_error", "prompt pipeline task panicked"));
    // Both stages leave the switch for the shared 503 below, whose body does carry the failure's
    // message.
    case PromptFailure::Stage::Render:
    case PromptFailure::Stage::Encode: break;
  }
  common::log(LogLevel::Warn, kTarget, "prompt pipeline failed", {{"model_id", request.model}, {"error", failure.message}});
  return common::fail(refuse(state, ApiError::Upstream, 503, "service_unavailable", failure.message));
}

// Temperature, top_p, top_k and repetition penalty are resolved from the request, the model's
// generation config and the server's default temperature; the other values come from the request
// or the checked settings, with 0 for an absent min_p, frequency or presence penalty.
Sampling resolve_sampling(const AppState& state, const ChatCompletionsRequest& r, const ModelEntry& entry,
                          CheckedSettings& settings) {
  // The values are passed by position, so their order must stay the one SamplingAsked expects.
  const SamplingSources resolved = resolve_sampling_sources(
      state.default_temperature, entry.generation_config.get(),
      SamplingAsked{r.temperature, r.top_p, r.top_k, r.repetition_penalty});
  Sampling sampling = resolved.sampling();
  // Both references point into the returned object, so the writes below change the result itself.
  models::SamplingParams& s = sampling.params;
  models::PenaltyParams& p = sampling.penalties;
  s.min_p = r.min_p.value_or(0.0f);
  s.seed = r.seed;
  s.top_logprobs = settings.top_logprobs;
  p.frequency_penalty = r.frequency_penalty.value_or(0.0f);
  p.presence_penalty = r.presence_penalty.value_or(0.0f);
  // Checked first so that no number is formatted when debug logging is off.
  if (common::log_enabled(LogLevel::Debug)) {
    common::log(LogLevel::Debug, kTarget, "chat_completions: resolved sampling params",
                {{"model_id", r.model},
                 {"temperature", common::format_f32_plain(s.temperature)},
                 {"temperature_source", resolved.temperature_source},
                 {"top_p", common::format_f32_plain(s.top_p)},
                 {"top_p_source", resolved.top_p_source},
                 {"top_k", std::to_string(s.top_k)},
                 {"min_p", common::format_f32_plain(s.min_p)},
                 {"repetition_penalty", common::format_f32_plain(p.repetition_penalty)},
                 {"frequency_penalty", common::format_f32_plain(p.frequency_penalty)},
                 {"presence_penalty", common::format_f32_plain(p.presence_penalty)},
                 {"logit_bias_count", std::to_string(settings.logit_bias.size())}});
  }
  // Moved only after the log above has read its size; the caller's settings no longer hold the
  // bias afterwards.
  p.logit_bias = std::move(settings.logit_bias);
  return sampling;
}

// Puts the response format into the engine's form and plans the decoding from it together with the
// tools and the tool choice. Without a response format the planner gets an empty optional. A
// refused plan becomes a 400 with the planner's type and message, and is not counted because no
// category is given.
StepResult<ChatConstraint> plan_constraint(const AppState& state, const ChatCompletionsRequest& r,
                                           const ModelEntry& entry, const ToolPlan& tools) {
  ChatConstraint out;
  if (r.response_format) {
    using Kind = engine::NormalizedResponseFormat::Kind;
    engine::NormalizedResponseFormat format;
    const auto& value = r.response_format->value;
    if (std::holds_alternative<ResponseFormat::Text>(value)) {
      format.kind = Kind::Text;
      COMMON_LOG(LogLevel::Debug, kTarget, "chat_completions: response_format=text (no-op)",
                 {{"model_id", r.model}, {"response_format", "Text"}});
    } else if (std::holds_alternative<ResponseFormat::JsonObject>(value)) {
      format.kind = Kind::JsonObject;
      COMMON_LOG(LogLevel::Debug, kTarget,
                 "chat_completions: response_format parsed; the decoding constraint enforces it",
                 {{"model_id", r.model}, {"response_format", "JsonObject"}});
    } else {
      // This branch takes whatever is neither Text nor JsonObject, and std::get throws on a wrong
      // alternative, so a new kind of format needs its own branch above.
      const auto& spec = std::get<ResponseFormat::JsonSchema>(value).json_schema;
      format.kind = Kind::JsonSchema;
      format.name = spec.name;
      format.schema = spec.schema;
      format.strict = spec.strict;
      COMMON_LOG(LogLevel::Debug, kTarget,
                 "chat_completions: response_format parsed; the decoding constraint enforces it",
                 {{"model_id", r.model}, {"response_format", "JsonSchema"}, {"schema_name", spec.name}});
    }
    // Stored before planning because the planner reads it from here.
    out.response_format = std::move(format);
  }
  auto plan = plan_decoding_constraint(entry, tools.tools, tools.choice, out.response_format);
  if (!plan.ok()) return common::fail(refuse(state, std::nullopt, 400, plan.error().type, plan.error().message));
  out.plan = std::move(plan).value();
  return out;
}

}  // namespace chat

// A null entry gives an empty result rather than an empty path.
std::optional<std::filesystem::path> snapshot_path_of(const ModelEntry* entry) {
  if (entry == nullptr) return std::nullopt;
  return entry->path;
}

}  // namespace tessel::server::openai
