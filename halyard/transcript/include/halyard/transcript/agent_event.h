#pragma once
// What a backend emits while it answers one turn, who is asking, and the outcome of one
// indexer tool call. Every event stream ends with exactly one Done; a failed turn sends Failed
// with its user-facing text before it, a cancelled turn does not, and Failed may also close an
// answer that stands, as a warning.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "halyard/transcript/citation.h"
#include "halyard/base/foundation/uuid.h"
#include "halyard/base/settings/agent_setting.h"

namespace halyard {

namespace events {

struct Token {  // append to the answer's text
  std::string text;
  bool operator==(const Token&) const = default;
};
struct Thinking {  // append to the answer's reasoning
  std::string text;
  bool operator==(const Thinking&) const = default;
};
struct ToolStarted {  // a tool call began
  Uuid id;
  std::string tool;
  std::string arguments;
  bool operator==(const ToolStarted&) const = default;
};
struct ToolFinished {  // the call with that id ended well
  Uuid id;
  std::string summary;
  bool operator==(const ToolFinished&) const = default;
};
struct ToolFailed {  // the call with that id failed
  Uuid id;
  std::string error;
  bool operator==(const ToolFailed&) const = default;
};
struct Citations {  // the answer's sources; replaces the list shown
  std::vector<Citation> citations;
  bool operator==(const Citations&) const = default;
};
struct ApplySetting {  // a per-device setting for the asking device to apply to itself
  SettingChange change;
  bool operator==(const ApplySetting&) const = default;
};
struct Note {  // a remark on the answer for the reader (what it did not draw on); replaces the note shown
  std::string text;
  bool operator==(const Note&) const = default;
};
struct Failed {  // a user-facing failure text; the text already streamed stays
  std::string text;
  bool operator==(const Failed&) const = default;
};
struct Done {  // the turn is over; the stream finishes right after it
  bool operator==(const Done&) const = default;
};

}  // namespace events

using AgentEvent = std::variant<events::Token, events::Thinking, events::ToolStarted, events::ToolFinished,
                                events::ToolFailed, events::Citations, events::ApplySetting, events::Note,
                                events::Failed, events::Done>;

// Who asks the current question.
struct Asker {
  std::optional<std::string> place;  // a place line from the asking device, for the context block
  bool isRemote = false;             // the question comes from the paired phone

  bool operator==(const Asker&) const = default;
};

// The outcome of one indexer tool call.
struct McpToolResult {
  std::string text;                        // the result's text parts joined with "\n"
  std::vector<std::string> imageDataURIs;  // each image part as "data:<mime>;base64,<data>"

  bool operator==(const McpToolResult&) const = default;
};

}  // namespace halyard
