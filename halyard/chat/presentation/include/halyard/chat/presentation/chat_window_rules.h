#pragma once
// What the chat window and its rows show, decided from the store's values alone.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halyard/transcript/chat_message.h"
#include "halyard/ui/bramble/bramble_work.h"
#include "halyard/chat/suggestions/answer_venue.h"
#include "halyard/chat/history/conversation_store.h"

namespace halyard::chat_rules {

// Send is offered for a draft with something besides spaces and tabs (line breaks count), or
// with a picture staged.
bool sendEnabled(std::string_view draft, size_t draftAttachments);

// The model itself is reasoning: the answer is streaming, has no text, and no tool runs.
bool isThinking(const ChatMessage& message);
std::string_view thinkingLabel(bool isThinking);
// The reasoning as shown unfolded: white space and line breaks trimmed at both ends.
std::string thinkingBody(std::string_view thinking);
// "Searching the web · The web".
std::string activityLine(const ToolActivity& activity);
// A call's arguments as the unfolded strip shows them: one "name: value" line per argument of
// a JSON object, text values without their quotes, in the call's order; any other text as it
// came.
std::string activityArguments(std::string_view arguments);

// The header's sprite: hidden (no messages), the work of a streaming answer, a closing
// flourish, or the still picture of the persona resting.
struct HeaderSprite {
  enum class Mode { hidden, working, flourish, resting };
  Mode mode = Mode::hidden;
  std::vector<bramble::Scene> scenes;  // working and flourish
  std::string tooltip;

  bool operator==(const HeaderSprite&) const = default;
};
HeaderSprite headerSprite(const std::vector<ChatMessage>& messages, bool isWorking,
                          std::optional<bramble::Scene> flourish, const AnswerVenue& venue);

// An answer that earns a flourish: the last message is a finished assistant answer with text
// and no failure.
bool earnsFlourish(const std::vector<ChatMessage>& messages);

// What the list follows to keep the newest message in view: a change of any of these scrolls
// to the bottom. Nothing without messages.
struct FollowKey {
  std::string text;
  std::string thinking;
  std::optional<BrambleWork> work;
  bool operator==(const FollowKey&) const = default;
};
std::optional<FollowKey> followKey(const std::vector<ChatMessage>& messages);

// "2 minutes ago · 3 messages" (1 message, 0 messages).
std::string historyDetail(const ConversationSummary& summary, std::chrono::system_clock::time_point now);
// The empty history's title and message, by whether the history could be opened.
std::pair<std::string_view, std::string_view> emptyHistoryTexts(bool historyAvailable);

}  // namespace halyard::chat_rules
