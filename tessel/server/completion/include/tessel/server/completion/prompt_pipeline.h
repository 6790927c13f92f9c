#pragma once
// The prompt of a generation request: the conversation rendered through the model's chat
// template and encoded by its tokenizer, on a blocking worker so that the handler's wait can
// end with its time limit or its client.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "tessel/server/async/cancel.h"
#include "tessel/server/chat_template/chat_template.h"
#include "tessel/server/http/route.h"
#include "tessel/server/registry/registry.h"

namespace tessel::server::completion {

// One message as the chat template receives it, owning its data.
struct OwnedTplMessage {
  std::string role;
  std::string content;  // content flattened to text; empty when the message has none
  std::optional<std::string> tool_call_id;
  std::optional<std::string> name;
  // Absent without a tool-call list; otherwise one {"id","type","function":{"name","arguments"}}
  // object per call, "arguments" parsed from its text ({} when that is not JSON).
  std::optional<nlohmann::ordered_json> tool_calls;

  // The borrowed form a render takes; valid while this message lives.
  ChatMessageTpl view() const;
};


// A refusal before any work, for the route to answer in its protocol's terms and count in
// its category.
struct Refusal {
  ApiError category = ApiError::BadRequest;
  int status = 0;
  std::string type;
  std::string message;
};

// Why no prompt can be rendered for the model: no entry (503 with the registry's refusal of
// its folder, else 404 "not_found_error"), or an entry without a chat template or tokenizer
// (503, logged under `log_target` and recorded as "prompt_pipeline_skip"). `unavailable_type`
// is the protocol's type of a 503. None for an entry ready to render.
std::optional<Refusal> unready_model_refusal(const AppState& state, const std::string& model_id,
                                             const ModelEntry* entry, std::string_view unavailable_type,
                                             const char* log_target);

struct PromptFailure {
  enum class Stage { Render, Encode, Cancelled, Crashed };
  Stage stage = Stage::Render;
  // "chat template render failed: …", "tokenizer encode failed: …", or the exception's text.
  std::string message;
};

// The prompt ids of `messages` with `tools`, the generation prompt added. The entry must have a
// chat template and a tokenizer.
common::Result<std::vector<uint32_t>, PromptFailure> render_prompt_ids(const AppState& state, const ModelEntry& entry,
                                                                        std::vector<OwnedTplMessage> messages,
                                                                        std::vector<nlohmann::ordered_json> tools,
                                                                        std::optional<bool> enable_thinking,
                                                                        const common::CancelFlag& cancel);

}  // namespace tessel::server::completion
