#include "tessel/server/completion/prompt_pipeline.h"

#include "tessel/server/engine/generator.h"

namespace tessel::server::completion {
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

ChatMessageTpl OwnedTplMessage::view() const {
  ChatMessageTpl tpl;
  tpl.role = role;
  tpl.content = content;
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
    return task.get();
  } catch (const std::exception& e) {
    return common::fail(PromptFailure{PromptFailure::Stage::Crashed, e.what()});
  }
}

}  // namespace tessel::server::completion
