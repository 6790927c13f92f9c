/*
 * Turns chat messages, tool activity and history summaries into the flags, strings and sprite that
 * the window shows. The functions keep nothing between calls: the current time and the flourish
 * come in as arguments. The header, flourish and follow rules look at the last message alone, so
 * each of them deals with an empty list before it calls back(). ClosingFlourish asks earnsFlourish
 * whether a finished turn deserves a scene, and headerSprite takes such a scene as its flourish.
 */
#include "halyard/chat/presentation/chat_window_rules.h"

#include <nlohmann/json.hpp>

#include "halyard/ui/display_format/display_format.h"

namespace halyard::chat_rules {

using Role = ChatMessage::Role;

bool sendEnabled(std::string_view draft, size_t draftAttachments) {
  if (draftAttachments > 0) return true;
  return draft.find_first_not_of(" \t") != std::string_view::npos;
}

// One running tool among several is enough to say no. Tools in other states don't count, so after
// a failed call the model is thinking again until text arrives.
bool isThinking(const ChatMessage& message) {
  if (!message.isStreaming || !message.text.empty()) return false;
  for (const ToolActivity& activity : message.activity) {
    if (activity.state.kind == ToolActivity::State::Kind::running) return false;
  }
  return true;
}

std::string_view thinkingLabel(bool isThinking) { return isThinking ? "Reasoning" : "Thought for a moment"; }

std::string thinkingBody(std::string_view thinking) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t first = thinking.find_first_not_of(kSpace);
  // Blank input has to leave here, because substr throws when it starts at npos. Past this line a
  // last character is sure to exist. For "\n\n  weighing it  \n", first is 4 and last is 14, which
  // gives 11 characters.
  if (first == std::string_view::npos) return {};
  const size_t last = thinking.find_last_not_of(kSpace);
  return std::string(thinking.substr(first, last - first + 1));
}

std::string activityLine(const ToolActivity& activity) {
  return activity.label() + " \u00B7 " + std::string(activity.source());
}

std::string activityArguments(std::string_view arguments) {
  // ordered_json keeps the keys in the order the model wrote them.
  const auto parsed = nlohmann::ordered_json::parse(arguments, nullptr, false);
  // With exceptions turned off, broken JSON parses to a discarded value, which is not an object,
  // so it leaves here as raw text along with arrays and "{}".
  if (!parsed.is_object() || parsed.empty()) return std::string(arguments);
  std::string shown;
  for (const auto& [name, value] : parsed.items()) {
    if (!shown.empty()) shown += '\n';
    // Only a top-level string loses its quotes. Strings nested in a list or object keep theirs,
    // since dump() writes those values as JSON.
    shown += name + ": " + (value.is_string() ? value.get<std::string>() : value.dump());
  }
  return shown;
}

HeaderSprite headerSprite(const std::vector<ChatMessage>& messages, bool isWorking,
                          std::optional<bramble::Scene> flourish, const AnswerVenue& venue) {
  if (messages.empty()) return {};
  const ChatMessage& last = messages.back();
  // Tested before the flourish, so a scene still set from an earlier turn can't cover running
  // work. A working flag alone is not enough: while the last message is the user's, the sprite
  // rests or shows the flourish.
  if (isWorking && last.role == Role::assistant && last.isStreaming) {
    const auto work = BrambleWork::current(last);
    return {HeaderSprite::Mode::working, work ? work->scenes() : std::vector{bramble::Scene::typing},
            venue.workingStatus(!last.text.empty())};
  }
  if (!flourish) return {HeaderSprite::Mode::resting, {}, "Bramble is resting"};
  return {HeaderSprite::Mode::flourish, {*flourish}, "Bramble is pleased with that one"};
}

bool earnsFlourish(const std::vector<ChatMessage>& messages) {
  if (messages.empty()) return false;
  const ChatMessage& last = messages.back();
  return last.role == Role::assistant && !last.isStreaming && !last.failure && !last.text.empty();
}

std::optional<FollowKey> followKey(const std::vector<ChatMessage>& messages) {
  if (messages.empty()) return std::nullopt;
  const ChatMessage& last = messages.back();
  return FollowKey{last.text, last.thinking, BrambleWork::current(last)};
}

std::string historyDetail(const ConversationSummary& summary, std::chrono::system_clock::time_point now) {
  return display_format::relativeTime(summary.updated, now) + " \u00B7 " + std::to_string(summary.messageCount) +
         " message" + (summary.messageCount == 1 ? "" : "s");
}

std::pair<std::string_view, std::string_view> emptyHistoryTexts(bool historyAvailable) {
  if (historyAvailable) {
    return {"Nothing saved yet", "Conversations are kept on this device once you've asked something."};
  }
  return {"History isn't available",
          "The history file couldn't be opened, so conversations aren't being saved. Everything else works as "
          "usual."};
}

}  // namespace halyard::chat_rules
