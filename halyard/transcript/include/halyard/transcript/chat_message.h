#pragma once
// The chat transcript as every part of the assistant speaks it: one entry per question or
// answer (ChatMessage), the tool calls made while answering (ToolActivity) and the sources shown
// under an answer (Citation). Plain values, safe to copy between the main thread and a turn's
// worker. None is stored as such: the conversation history keeps them column by column and the
// phone link maps them onto its own records.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halyard/transcript/agent_event.h"
#include "halyard/transcript/chat_attachment.h"
#include "halyard/base/foundation/uuid.h"

namespace halyard {

// One tool call as the chat shows it. A row starts running and moves once, to done or failed.
struct ToolActivity {
  struct State {
    enum class Kind { running, done, failed };
    Kind kind = Kind::running;
    std::string text;  // the summary when done, the error when failed

    static State running() { return {}; }
    static State done(std::string summary) { return {Kind::done, std::move(summary)}; }
    static State failed(std::string error) { return {Kind::failed, std::move(error)}; }
    bool operator==(const State&) const = default;
  };

  Uuid id;                // the id the backend gave the call in its toolStarted event
  std::string tool;       // the name as the model called it, e.g. "icloud_search_documents"
  std::string arguments;  // the call's argument text as the toolStarted event carried it
  State state;

  // The line a user reads while the tool runs: "Searching the web", or for tools without a
  // line of their own the name's words, the first upper-cased ("Search documents" for "icloud_search_documents": the indexer namespace is dropped).
  static std::string label(std::string_view tool);
  // Where the results come from: "The web", "Documents folder", "Messages" or "Documents".
  static std::string_view source(std::string_view tool);
  std::string label() const { return label(tool); }
  std::string_view source() const { return source(tool); }

  bool operator==(const ToolActivity&) const = default;
};

struct ChatMessage {
  enum class Role { user, assistant };

  // The stored text of a role: "user" or "assistant".
  static std::string_view roleText(Role role);
  // Exactly "user" or "assistant"; any other text gives nothing.
  static std::optional<Role> roleFromText(std::string_view text);

  ChatMessage(Role role, std::string text);

  Uuid id = Uuid::random();
  Role role;
  std::string text;                         // the question, or the answer as it streams in
  std::vector<ChatAttachment> attachments;  // pictures attached to a question
  std::string thinking;                     // the model's reasoning for an answer
  std::vector<ToolActivity> activity;       // one row per tool call, in call order
  std::vector<Citation> citations;
  bool isStreaming = false;                 // the answer is still arriving
  bool hasHeardBack = false;                // some event of the turn has arrived
  std::optional<std::string> failure;       // why the turn failed
  std::optional<std::string> note;          // a remark under the answer (no document was consulted)
  bool stopped = false;                     // the user stopped the answer before it ended

  // Folds one event of the turn that answers into this entry: text and reasoning are appended,
  // a tool row is added running and later moved to done or failed (an id that matches no
  // running row changes nothing), citations replace the list, a failure text replaces the
  // failure, done ends the streaming. Any event marks the entry as heard back.
  void apply(const AgentEvent& event);

  bool operator==(const ChatMessage&) const = default;
};

}  // namespace halyard
