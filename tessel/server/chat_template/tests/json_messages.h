#pragma once
// Messages written as JSON in a test's data ({"content", "name", "role", "tool_call_id",
// "tool_calls"}) as the template sees them; the views borrow from the JSON.

#include <vector>

#include <nlohmann/json.hpp>

#include "tessel/server/chat_template/chat_template.h"

namespace tessel::server {

inline std::vector<ChatMessageTpl> messages_of(const nlohmann::ordered_json& messages) {
  std::vector<ChatMessageTpl> out;
  for (const auto& m : messages) {
    ChatMessageTpl message{m["role"].get_ref<const std::string&>(), m["content"].get_ref<const std::string&>(), nullptr,
                           std::nullopt, std::nullopt};
    if (m.contains("tool_calls")) message.tool_calls = &m["tool_calls"];
    if (m.contains("tool_call_id")) message.tool_call_id = m["tool_call_id"].get_ref<const std::string&>();
    if (m.contains("name")) message.name = m["name"].get_ref<const std::string&>();
    out.push_back(message);
  }
  return out;
}

}  // namespace tessel::server
