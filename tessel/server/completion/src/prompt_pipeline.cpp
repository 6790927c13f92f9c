/*
 * Decides whether a model can serve chat at all, and turns a conversation into prompt token ids.
 * unready_model_refusal() has to pass first, because the rendering dereferences the template and
 * tokenizer it checks for. render_prompt_ids() hands the work to the blocking pool and waits for
 * it, and each way it can fail is marked with a stage so that the caller can choose the answer.
 */
#include "tessel/server/completion/prompt_pipeline.h"

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/server/engine/generator.h"
#include "tessel/server/http/errors.h"

namespace tessel::server::completion {
namespace {

// Render and encode, on the worker.
common::Result<std::vector<uint32_t>, PromptFailure> render_and_encode(const ModelEntry& entry,
                                                                       const std::vector<OwnedTplMessage>& messages,
                                                                       const std::vector<nlohmann::ordered_json>& tools,
                                                                       std::optional<bool> enable_thinking) {
  std::vector<ChatMessageTpl> views;
  views.reserve(messages.size());
  // The views refer to the messages' own storage, so the messages must stay alive and unchanged
  // until render() returns.
  for (const auto& message : messages) views.push_back(message.view());
  RenderOptions options;
  // A model without this token gives the template an empty string.
  options.bos_token = entry.bos_token.value_or("");
  options.eos_token = entry.eos_token.value_or("");
  options.tools = tools;
  options.enable_thinking = enable_thinking;
  // Asks the template to end the prompt where the assistant's turn begins.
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

// Empty means ready, and it also proves that entry is not null, so callers may dereference it
// afterwards. A model the registry refused gives 503 with the reason, an unknown name gives 404,
// and an entry lacking its template or tokenizer gives 503.
std::optional<Refusal> unready_model_refusal(const AppState& state, const std::string& model_id,
                                             const ModelEntry* entry, std::string_view unavailable_type,
                                             const char* log_target) {
  if (entry == nullptr) {
    if (const std::string* refusal = state.registry->refusal(model_id))
      return Refusal{ApiError::Upstream, 503, std::string(unavailable_type), refused_model_message(model_id, *refusal)};
    return Refusal{ApiError::NotFound, 404, "not_found_error", "model '" + echoed(model_id) + "' not found in registry"};
  }
  if (entry->chat_template && entry->tokenizer) return std::nullopt;
  COMMON_LOG(common::LogLevel::Debug, log_target, "prompt pipeline skipped (missing chat_template or tokenizer)",
             {{"model_id", model_id}, {"prompt_token_count", "0"}, {"template_used", "false"}});
  record_metric(state.event_recorder, "prompt_pipeline_skip", model_id, entry->path_text, 1.0);
  return Refusal{ApiError::Upstream, 503, std::string(unavailable_type),
                 "model '" + model_id + "' is not ready: " + entry->chat_problem().value_or("")};
}

ChatMessageTpl OwnedTplMessage::view() const {
  ChatMessageTpl tpl;
  tpl.role = role;
  tpl.content = content;
  // Points into this object's optional; null stands for a message without tool calls.
  tpl.tool_calls = tool_calls ? &*tool_calls : nullptr;
  if (tool_call_id) tpl.tool_call_id = *tool_call_id;
  if (name) tpl.name = *name;
  return tpl;
}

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
    // get() rethrows what the task threw, which becomes the Crashed stage; ordinary render and
    // encode failures arrive as a result instead.
    return task.get();
  } catch (const std::exception& e) {
    return common::fail(PromptFailure{PromptFailure::Stage::Crashed, e.what()});
  }
}

}  // namespace tessel::server::completion
