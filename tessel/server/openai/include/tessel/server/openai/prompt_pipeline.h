#pragma once
// The prompt of a generation request: the conversation rendered through the model's chat
// template and encoded by its tokenizer, on a blocking worker so that the handler's wait can
// end with its time limit or its client.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "tessel/server/async/cancel.h"
#include "tessel/server/http/route.h"
#include "tessel/server/openai/normalize.h"
#include "tessel/server/registry/registry.h"

namespace tessel::server::openai {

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

}  // namespace tessel::server::openai
