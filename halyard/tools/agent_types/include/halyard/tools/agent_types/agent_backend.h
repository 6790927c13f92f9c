#pragma once
// Anything that can answer in the chat: the chat window and the phone link hold one backend
// object (LocalAgentBackend, or UnavailableBackend when the local one cannot be built) and run
// each turn through it.
//
// stream(), setAsker() and cancel() are called on the main thread and return at once. The three
// others do their work on the calling thread: call them on a worker, with a flag that stops
// them.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halyard/tools/agent_types/agent_event_stream.h"
#include "halyard/transcript/chat_message.h"
#include "common/cancel_flag.h"

namespace halyard {

class AgentBackend {
 public:
  virtual ~AgentBackend() = default;

  // Starts a turn over the conversation so far (its last entry is the new question) and returns
  // its event stream at once. Every stream ends with exactly one Done; a failed turn sends
  // Failed first, a cancelled one does not. A listener that stops listening cancels the turn.
  virtual AgentEventStream stream(std::vector<ChatMessage> conversation) = 0;
  // Who asks the following turns.
  virtual void setAsker(std::optional<Asker> asker) = 0;
  // Cancels the running turn, if any.
  virtual void cancel() = 0;

  // Nothing when the assistant can answer now, else the user-facing reason why not.
  virtual std::optional<std::string> availability(const common::CancelFlag& cancel) = 0;
  // Prepares the backend so that the first answer starts quickly. Does nothing by default.
  virtual void warmUp(const common::CancelFlag& cancel);
  // A short conversation title for a question and its answer; nothing by default.
  virtual std::optional<std::string> title(const std::string& question, const std::string& answer,
                                           const common::CancelFlag& cancel);
};

// The backend the app uses when the local one cannot be built: every turn fails with the
// reason, which is also its availability.
class UnavailableBackend final : public AgentBackend {
 public:
  explicit UnavailableBackend(std::string reason) : reason_(std::move(reason)) {}

  const std::string& reason() const { return reason_; }

  AgentEventStream stream(std::vector<ChatMessage> conversation) override;
  void setAsker(std::optional<Asker>) override {}
  void cancel() override {}
  std::optional<std::string> availability(const common::CancelFlag&) override { return reason_; }

 private:
  std::string reason_;
};

}  // namespace halyard
