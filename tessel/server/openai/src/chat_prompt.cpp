#include "chat_steps.h"
#include "common/float_format.h"
#include "common/json_write.h"
#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/server/engine/generator.h"
#include "tessel/server/http/errors.h"
#include "tessel/server/openai/chat.h"
#include "tessel/server/openai/prompt_pipeline.h"

namespace tessel::server::openai {
namespace {

// Render and encode, on the worker.
common::Result<std::vector<uint32_t>, PromptFailure> render_and_encode(const ModelEntry& entry,
                                                                       const std::vector<OwnedTplMessage>& messages,
                                                                       const std::vector<nlohmann::ordered_json>& tools,
                                                                       std::optional<bool> enable_thinking) {
  std::vector<ChatMessageTpl> views;
  views.reserve(messages.size());
  for (const auto& message : messages) views.push_back(message.view());
  RenderOptions options;
  options.bos_token = entry.bos_token.value_or("");
  options.eos_token = entry.eos_token.value_or("");
  options.tools = tools;
  options.enable_thinking = enable_thinking;
  options.add_generation_prompt = true;
  auto rendered = entry.chat_template->render(views, options);
  if (!rendered.ok()) {
    return common::fail(PromptFailure{PromptFailure::Stage::Render,
                                      "chat template render failed: " + std::string(rendered.error().text())});
  }
  auto ids = encode(*entry.tokenizer, rendered->text);
  // The encoder's text reads "tokenizer encode failed: …".
  if (!ids.ok()) return common::fail(PromptFailure{PromptFailure::Stage::Encode, std::string(ids.error().text())});
  return std::move(ids).value();
}

}  // namespace

common::Result<std::vector<uint32_t>, PromptFailure> render_prompt_ids(const AppState& state, const ModelEntry& entry,
                                                                        std::vector<OwnedTplMessage> messages,
                                                                        std::vector<nlohmann::ordered_json> tools,
                                                                        std::optional<bool> enable_thinking,
                                                                        const common::CancelFlag& cancel) {
  auto task = state.blocking->spawn(
      [entry_copy = entry, messages = std::move(messages), tools = std::move(tools), enable_thinking] {
        return render_and_encode(entry_copy, messages, tools, enable_thinking);
      });
  if (!task.wait(async::Wait::forever().or_cancelled(cancel))) {
    return common::fail(PromptFailure{PromptFailure::Stage::Cancelled, "request timed out while rendering its prompt"});
  }
  try {
    return task.get();
  } catch (const std::exception& e) {
    return common::fail(PromptFailure{PromptFailure::Stage::Crashed, e.what()});
  }
}

namespace chat {

using common::LogLevel;

StepResult<std::vector<uint32_t>> run_prompt_pipeline(const AppState& state, const ChatCompletionsRequest& request,
                                                      const ModelEntry& entry, const ToolPlan& tools,
                                                      std::optional<bool> enable_thinking,
                                                      const common::CancelFlag& cancel) {
  std::vector<OwnedTplMessage> messages;
  messages.reserve(request.messages.size());
  for (const auto& message : request.messages) messages.push_back(OwnedTplMessage::from_request(message));
  auto ids = render_prompt_ids(state, entry, std::move(messages), tools.template_tools, enable_thinking, cancel);
  if (ids.ok()) return std::move(ids).value();
  const PromptFailure& failure = ids.error();
  switch (failure.stage) {
    case PromptFailure::Stage::Cancelled:
      // The request's time limit passed; its answer has been sent already.
      return common::fail(error_response(408, "timeout", failure.message));
    case PromptFailure::Stage::Crashed:
      common::log(LogLevel::Warn, kTarget, "prompt pipeline task panicked",
                  {{"model_id", request.model}, {"error", failure.message}});
      return common::fail(refuse(state, ApiError::Internal, 500, "internal_error", "prompt pipeline task panicked"));
    case PromptFailure::Stage::Render:
    case PromptFailure::Stage::Encode: break;
  }
  common::log(LogLevel::Warn, kTarget, "prompt pipeline failed", {{"model_id", request.model}, {"error", failure.message}});
  return common::fail(refuse(state, ApiError::Upstream, 503, "service_unavailable", failure.message));
}

Sampling resolve_sampling(const AppState& state, const ChatCompletionsRequest& r, const ModelEntry& entry,
                          CheckedSettings& settings) {
  const SamplingSources resolved = resolve_sampling_sources(
      state.default_temperature, entry.generation_config.get(),
      SamplingAsked{r.temperature, r.top_p, r.top_k, r.repetition_penalty});
  Sampling sampling{resolved.sampling_params(), resolved.penalty_params()};
  models::SamplingParams& s = sampling.params;
  models::PenaltyParams& p = sampling.penalties;
  s.min_p = r.min_p.value_or(0.0f);
  s.seed = r.seed;
  s.top_logprobs = settings.top_logprobs;
  p.frequency_penalty = r.frequency_penalty.value_or(0.0f);
  p.presence_penalty = r.presence_penalty.value_or(0.0f);
  if (common::log_enabled(LogLevel::Debug)) {
    common::log(LogLevel::Debug, kTarget, "chat_completions: resolved sampling params (A7.1/G4)",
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
  p.logit_bias = std::move(settings.logit_bias);
  return sampling;
}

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
      COMMON_LOG(LogLevel::Debug, kTarget, "chat_completions: response_format parsed (A6.1, no enforcement yet)",
                 {{"model_id", r.model}, {"response_format", "JsonObject"}});
    } else {
      const auto& spec = std::get<ResponseFormat::JsonSchema>(value).json_schema;
      format.kind = Kind::JsonSchema;
      format.name = spec.name;
      format.schema = spec.schema;
      format.strict = spec.strict;
      COMMON_LOG(LogLevel::Debug, kTarget, "chat_completions: response_format parsed (A6.1, no enforcement yet)",
                 {{"model_id", r.model}, {"response_format", "JsonSchema"}, {"schema_name", spec.name}});
    }
    out.response_format = std::move(format);
  }
  auto plan = plan_decoding_constraint(entry, tools.tools, tools.choice, out.response_format);
  if (!plan.ok()) return common::fail(refuse(state, std::nullopt, 400, plan.error().type, plan.error().message));
  out.plan = std::move(plan).value();
  return out;
}

}  // namespace chat

std::vector<std::string> tool_names(const std::vector<nlohmann::ordered_json>& tools) {
  std::vector<std::string> names;
  for (const auto& tool : tools) {
    if (!tool.is_object()) continue;
    auto function = tool.find("function");
    if (function == tool.end() || !function->is_object()) continue;
    auto name = function->find("name");
    if (name != function->end() && name->is_string()) names.push_back(name->get<std::string>());
  }
  return names;
}

std::optional<ToolCallFormat> tool_call_format_of(const ModelEntry* entry) {
  if (entry == nullptr) return std::nullopt;
  std::optional<std::string_view> source;
  if (entry->template_source) source = *entry->template_source;
  return detect_tool_call_format(source, entry->architecture);
}

std::optional<std::filesystem::path> snapshot_path_of(const ModelEntry* entry) {
  if (entry == nullptr) return std::nullopt;
  return entry->path;
}

std::optional<uint32_t> end_of_thinking_token(std::optional<uint32_t> budget, const ModelEntry* entry,
                                              const std::optional<std::string>& end_token) {
  if (!budget) return std::nullopt;
  std::string text = end_token                                                     ? *end_token
                     : entry != nullptr && entry->architecture.starts_with("Gemma4") ? "<channel|>"
                                                                                     : "</think>";
  if (entry == nullptr || !entry->tokenizer) return std::nullopt;
  auto ids = encode(*entry->tokenizer, text);
  if (!ids.ok()) return std::nullopt;
  if (ids->empty()) {
    common::log(common::LogLevel::Warn, chat::kTarget,
                "could not encode thinking end token — thinking budget will be a soft no-op",
                {{"model_id", entry->id}, {"end_token", text}});
    return std::nullopt;
  }
  return ids->back();
}

uint64_t effective_context_limit(const AppState& state, std::string_view model_id, std::optional<int32_t> max_ctx) {
  if (max_ctx) return static_cast<uint64_t>(*max_ctx);
  return state.effective_max_ctx_for(model_id);
}

}  // namespace tessel::server::openai
