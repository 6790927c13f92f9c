#pragma once
// The model of the app's one chat session: the transcript and the composer's draft, each
// question run as a turn through the agent backend with its events folded into the streaming
// answer, the conversation saved after every turn and titled once by the model, and why the
// assistant cannot answer right now. Lives on the main thread; every change is announced by
// its signal, which the chat window and the history list follow.

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "halyard/tools/agent_types/agent_backend.h"
#include "halyard/transcript/chat_message.h"
#include "halyard/chat/history/conversation_store.h"
#include "halyard/base/foundation/main_executor.h"
#include "halyard/base/foundation/workers.h"
#include "halyard/helpers/model_manager/model_state.h"

namespace halyard {

class ChatStore final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isWorking READ isWorking NOTIFY isWorkingChanged)
  Q_PROPERTY(bool blockerIsProgress READ blockerIsProgress NOTIFY blockerIsProgressChanged)
  Q_PROPERTY(int historyRevision READ historyRevision NOTIFY historyRevisionChanged)

 public:
  struct Services {
    MainExecutor& main;
    Workers& workers;
    ConversationStore* history;               // nothing when the history could not be opened
    std::function<ModelState()> modelState;   // the model manager's current state
  };

  ChatStore(Services services, std::shared_ptr<AgentBackend> backend, QObject* parent = nullptr);
  ~ChatStore() override;

  const std::vector<ChatMessage>& messages() const { return messages_; }
  bool isWorking() const { return isWorking_; }
  const std::string& draft() const { return draft_; }
  const std::vector<ChatAttachment>& draftAttachments() const { return draftAttachments_; }
  const std::optional<std::string>& blocker() const { return blocker_; }
  bool blockerIsProgress() const { return blockerIsProgress_; }
  const std::optional<std::string>& conversationID() const { return conversationID_; }
  const std::string& conversationTitle() const { return conversationTitle_; }
  int historyRevision() const { return historyRevision_; }
  const std::shared_ptr<AgentBackend>& backend() const { return backend_; }

  void setDraft(std::string draft);
  void setDraftAttachments(std::vector<ChatAttachment> attachments);

  // Starts a turn with the draft, unless it is blank (and no picture is staged) or a turn runs.
  void send();
  // Asks the last question again when its answer failed and no turn runs: the failed answer
  // gives way to a new one. False when there is nothing to retry.
  bool retry();
  bool canRetry() const;
  void stop();
  // Saves the conversation being left and starts an empty one.
  void newConversation();
  void open(const std::string& id);
  void remove(const std::string& id);
  void removeAll();
  // A blank title changes nothing.
  void rename(const std::string& id, const std::string& title);
  // Asks the backend whether it can answer; when it can, warms it up. `done` runs on the main
  // thread once the answer is published.
  void refreshBlocker(std::function<void()> done = {});
  void setBackend(std::shared_ptr<AgentBackend> backend);

  bool hasContent() const { return !messages_.empty() || !draft_.empty() || !draftAttachments_.empty(); }
  bool historyAvailable() const { return services_.history != nullptr; }
  std::vector<ConversationSummary> recentConversations() const;

  // The title stored until the model's arrives: the first question's first line, at most 60
  // characters and an ellipsis.
  static std::string provisionalTitle(const std::vector<ChatMessage>& messages);
  // Whether a blocker seen in this model state is a preparation under way.
  static bool isPreparing(const ModelState& state);

 public Q_SLOTS:
  // The model manager's state changed; an unchanged repeat is ignored.
  void modelStateChanged(const halyard::ModelState& state);

 Q_SIGNALS:
  void messagesChanged();
  void isWorkingChanged();
  void draftChanged();
  void draftAttachmentsChanged();
  void blockerChanged();
  void blockerIsProgressChanged();
  void conversationIDChanged();
  void conversationTitleChanged();
  void historyRevisionChanged();

 private:
  struct Turn {
    size_t index;
    uint64_t conversation;  // conversationEpoch_ when the question was sent
    uint64_t generation;    // turnGeneration_ when the question was sent
  };

  void runTurn(Turn turn);
  void fold(const Turn& turn, const AgentEvent& event);
  void closeTurn(const Turn& turn);
  void persist();
  void requestTitle(const std::string& id);
  void leaveConversation();
  void setWorking(bool working);
  void setConversation(std::optional<std::string> id, std::string title);
  void setMessages(std::vector<ChatMessage> messages);
  void raiseRevision();

  Services services_;
  std::shared_ptr<AgentBackend> backend_;
  std::vector<ChatMessage> messages_;
  bool isWorking_ = false;
  // The messages changed since they were loaded or last saved: only then does leaving the
  // conversation save it (a save moves it to the top of the history).
  bool unsaved_ = false;
  std::string draft_;
  std::vector<ChatAttachment> draftAttachments_;
  std::optional<std::string> blocker_;
  bool blockerIsProgress_ = false;
  std::optional<std::string> conversationID_;
  std::string conversationTitle_;
  int historyRevision_ = 0;
  std::set<std::string> naming_;
  std::optional<ModelState> lastModelState_;

  uint64_t conversationEpoch_ = 0;
  uint64_t turnGeneration_ = 0;
  common::CancelFlag gone_;                              // the store is going away: turn readers stop
};

}  // namespace halyard
