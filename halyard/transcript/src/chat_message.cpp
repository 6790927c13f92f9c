/*
 * Turns tool names into display text and folds a turn's events into a chat entry. The tool rows
 * link the events: a started event appends a running row, and a later finished or failed event
 * finds that row by id through runningRow. Label and source depend on the tool name alone, so a
 * row doesn't store them. The citation hash at the end covers the same fields as equality, as
 * hashed containers need.
 */
#include "halyard/transcript/chat_message.h"

#include <array>
#include <type_traits>
#include <utility>

#include "halyard/base/text/graphemes.h"

namespace halyard {
namespace {

struct LabelRow {
  std::string_view tool;
  std::string_view label;
};

// The built-in tools have lines of their own; every other name is worded from itself.
constexpr std::array<LabelRow, 8> kLabels{{
    {"save_note", "Saving a note"},
    {"remember", "Remembering"},
    {"search_web", "Searching the web"},
    {"search_notes", "Searching your notes"},
    {"list_remembered", "Checking what you asked me to remember"},
    {"update_note", "Updating a note"},
    {"delete_note", "Deleting a note"},
    {"revise_note", "Revising a note"},
}};

// The note and memory tools keep their files in the document root.
constexpr std::array<std::string_view, 7> kDocumentRootTools{
    "search_notes", "list_remembered", "update_note", "delete_note", "save_note", "remember", "revise_note"};

// Empty pieces between underscores are skipped: "a__b" gives "a b", and "__" gives an empty
// string, which label() has to handle.
std::string wordsOf(std::string_view tool) {
  std::string words;
  size_t at = 0;
  while (at <= tool.size()) {
    const size_t end = std::min(tool.find('_', at), tool.size());
    if (end > at) {
      if (!words.empty()) words.push_back(' ');
      words.append(tool.substr(at, end - at));
    }
    at = end + 1;
  }
  return words;
}

// Stops at the first row with the event's id and gives null if that row has already ended, so a
// late failure can't overwrite a finished result. The pointer leads into the vector, so use it
// before another row is pushed.
template <class T>
ToolActivity* runningRow(std::vector<ToolActivity>& rows, const T& event) {
  for (auto& row : rows) {
    if (row.id == event.id) return row.state.kind == ToolActivity::State::Kind::running ? &row : nullptr;
  }
  return nullptr;
}

}  // namespace

// The full name is looked up before a namespace is dropped, so "icloud_save_note" reads "Save
// note", not "Saving a note".
std::string ToolActivity::label(std::string_view tool) {
  for (const auto& row : kLabels) {
    if (row.tool == tool) return std::string(row.label);
  }
  // The indexers' namespaces are names the model needs, not words for the reader.
  for (std::string_view space : {std::string_view("icloud_"), std::string_view("imessage_")}) {
    // The size check leaves a bare "icloud_" whole, which then reads "Icloud". After one match the
    // loop stops, so a second namespace in the name stays.
    if (tool.starts_with(space) && tool.size() > space.size()) {
      tool.remove_prefix(space.size());
      break;
    }
  }
  const std::string words = wordsOf(tool);
  // A name made of underscores has no words and is shown as it stands.
  if (words.empty()) return std::string(tool);
  return uppercaseFirstCharacter(words);
}

std::string_view ToolActivity::source(std::string_view tool) {
  if (tool == "search_web") return "The web";
  for (std::string_view name : kDocumentRootTools) {
    if (name == tool) return "Documents folder";
  }
  if (tool.starts_with("imessage_")) return "Messages";
  return "Documents";
}

std::string_view ChatMessage::roleText(Role role) {
  switch (role) {
    case Role::user:
      return "user";
    case Role::assistant:
      return "assistant";
  }
  return "user";
}

std::optional<ChatMessage::Role> ChatMessage::roleFromText(std::string_view text) {
  if (text == "user") return Role::user;
  if (text == "assistant") return Role::assistant;
  return std::nullopt;
}

// A new entry isn't streaming: whoever starts the turn sets isStreaming, since apply() can just
// clear it.
ChatMessage::ChatMessage(Role r, std::string t) : role(r), text(std::move(t)) {}

void ChatMessage::apply(const AgentEvent& event) {
  hasHeardBack = true;
  std::visit(
      [this](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, events::Token>) {
          text += e.text;
        } else if constexpr (std::is_same_v<E, events::Thinking>) {
          thinking += e.text;
        } else if constexpr (std::is_same_v<E, events::ToolStarted>) {
          activity.push_back(ToolActivity{e.id, e.tool, e.arguments, ToolActivity::State::running()});
        } else if constexpr (std::is_same_v<E, events::ToolFinished>) {
          if (ToolActivity* row = runningRow(activity, e)) row->state = ToolActivity::State::done(e.summary);
        } else if constexpr (std::is_same_v<E, events::ToolFailed>) {
          if (ToolActivity* row = runningRow(activity, e)) row->state = ToolActivity::State::failed(e.error);
        } else if constexpr (std::is_same_v<E, events::Citations>) {
          citations = e.citations;
        } else if constexpr (std::is_same_v<E, events::ApplySetting>) {
          // For the asking device to apply to itself; nothing changes in the transcript.
        } else if constexpr (std::is_same_v<E, events::Note>) {
          note = e.text;
        } else if constexpr (std::is_same_v<E, events::Failed>) {
          // A failure leaves isStreaming as it was; that flag waits for Done.
          failure = e.text;
        } else {
          // A new event type without a branch of its own stops the build here instead of being
          // taken for Done.
          static_assert(std::is_same_v<E, events::Done>);
          isStreaming = false;
        }
      },
      event);
}

}  // namespace halyard

size_t std::hash<halyard::Citation>::operator()(const halyard::Citation& c) const noexcept {
  size_t seed = 0;
  // The running seed feeds each step, so field order counts: swapping name and path normally
  // changes the hash.
  auto mix = [&seed](size_t h) { seed ^= h + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2); };
  auto optional = [&](const std::optional<std::string>& value) {
    mix(value ? std::hash<std::string>{}(*value) : 0);
    // Mixing in presence as well separates an absent value from a present one whose own hash is 0.
    mix(value.has_value());
  };
  mix(std::hash<std::string>{}(c.name));
  mix(std::hash<std::string>{}(c.path));
  optional(c.fileURL);
  optional(c.detail);
  optional(c.thumbnail);
  return seed;
}
