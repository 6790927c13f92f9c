#pragma once
// How a question with pictures reaches the model, whether a question is about a picture, and
// the one-line size summary of a tool's result.

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "halyard/transcript/chat_message.h"

namespace halyard {

// The most pictures of a conversation sent to the model as pictures in one request.
inline constexpr size_t kImageBudget = 4;

// The "content" list of a user entry: an image part for each attachment in `sendable` that has
// data, then one text part: the question, with a note naming the pictures that were not sent.
nlohmann::json userMessageContent(const ChatMessage& message, const std::set<Uuid>& sendable);

// Whether the text talks about a picture (plain substring tests on its lower-case form).
bool mentionsImage(std::string_view text);

// "<characters> chars, <non-empty lines> lines".
std::string textSummary(std::string_view text);

}  // namespace halyard
