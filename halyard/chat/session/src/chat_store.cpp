#include "halyard/chat/session/chat_store.h"

#include <algorithm>

#include "common/unicode_case.h"

namespace halyard {
namespace {

constexpr std::string_view attachmentCitationPrefix = "imessage-attachment:";

void eraseAll(std::string& text, const std::string& piece) {
  if (piece.empty()) return;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at)) text.erase(at, piece.size());
}

// A picture cited by name in parentheses reads as noise once its chip shows under the answer.
void dropAttachmentNames(ChatMessage& message) {
  for (const auto& citation : message.citations) {
    if (!citation.path.starts_with(attachmentCitationPrefix)) continue;
    eraseAll(message.text, " (" + citation.name + ")");
    eraseAll(message.text, "(" + citation.name + ")");
  }
}

}  // namespace

ChatStore::ChatStore(Services services, std::shared_ptr<AgentBackend> backend, QObject* parent)
    : QObject(parent), services_(std::move(services)), backend_(std::move(backend)) {
  if (services_.modelState) modelStateChanged(services_.modelState());
}

ChatStore::~ChatStore() { gone_.cancel(); }

void ChatStore::setDraft(std::string draft) {
  if (draft == draft_) return;
  draft_ = std::move(draft);
  Q_EMIT draftChanged();
}

void ChatStore::setDraftAttachments(std::vector<ChatAttachment> attachments) {
  if (attachments == draftAttachments_) return;
  draftAttachments_ = std::move(attachments);
  Q_EMIT draftAttachmentsChanged();
}

void ChatStore::setWorking(bool working) {
  if (working == isWorking_) return;
  isWorking_ = working;
  Q_EMIT isWorkingChanged();
}

void ChatStore::setMessages(std::vector<ChatMessage> messages) {
  messages_ = std::move(messages);
  Q_EMIT messagesChanged();
}

void ChatStore::setConversation(std::optional<std::string> id, std::string title) {
  if (id != conversationID_) {
    conversationID_ = std::move(id);
    Q_EMIT conversationIDChanged();
  }
  if (title != conversationTitle_) {
    conversationTitle_ = std::move(title);
    Q_EMIT conversationTitleChanged();
  }
}

void ChatStore::raiseRevision() {
  ++historyRevision_;
  Q_EMIT historyRevisionChanged();
}

void ChatStore::send() {
  const std::string text(common::trim_unicode_whitespace(draft_));
  if (text.empty() && draftAttachments_.empty()) return;
  if (isWorking_) return;
  setDraft("");
  ChatMessage question(ChatMessage::Role::user, text);
  question.attachments = std::move(draftAttachments_);
  draftAttachments_.clear();
  Q_EMIT draftAttachmentsChanged();
  ChatMessage answer(ChatMessage::Role::assistant, "");
  answer.isStreaming = true;
  messages_.push_back(std::move(question));
  messages_.push_back(std::move(answer));
  unsaved_ = true;
  Q_EMIT messagesChanged();
  const Turn turn{messages_.size() - 1, conversationEpoch_, ++turnGeneration_};
  setWorking(true);
  runTurn(turn);
}

bool ChatStore::canRetry() const {
  if (isWorking_ || messages_.size() < 2) return false;
  const ChatMessage& answer = messages_.back();
  const ChatMessage& question = messages_[messages_.size() - 2];
  return answer.role == ChatMessage::Role::assistant && answer.failure.has_value() &&
         question.role == ChatMessage::Role::user;
}

bool ChatStore::retry() {
  if (!canRetry()) return false;
  messages_.pop_back();
  unsaved_ = true;
  ChatMessage answer(ChatMessage::Role::assistant, "");
  answer.isStreaming = true;
  messages_.push_back(std::move(answer));
  Q_EMIT messagesChanged();
  const Turn turn{messages_.size() - 1, conversationEpoch_, ++turnGeneration_};
  setWorking(true);
  runTurn(turn);
  return true;
}

void ChatStore::runTurn(Turn turn) {
  std::vector<ChatMessage> history(messages_.begin(), messages_.end() - 1);
  AgentEventStream stream = backend_->stream(std::move(history));
  const QPointer<QObject> context = this;
  MainExecutor& main = services_.main;
  common::CancelFlag gone = gone_;
  // The stream is read on a worker, where waiting for the next event may block; each event is
  // folded on the main thread, in order, and the turn closes after the last one.
  services_.workers.run([this, stream, context, turn, gone, &main](const common::CancelFlag&) {
    while (auto event = stream.next(&gone)) {
      main.post(context, [this, turn, event = std::move(*event)] { fold(turn, event); });
    }
    if (gone.cancelled()) {
      stream.stopListening();
      return;
    }
    main.post(context, [this, turn] { closeTurn(turn); });
  });
}

void ChatStore::fold(const Turn& turn, const AgentEvent& event) {
  if (turn.conversation != conversationEpoch_ || turn.index >= messages_.size()) return;
  ChatMessage& message = messages_[turn.index];
  message.apply(event);
  unsaved_ = true;
  if (std::holds_alternative<events::Citations>(event)) dropAttachmentNames(message);
  Q_EMIT messagesChanged();
}

void ChatStore::closeTurn(const Turn& turn) {
  const bool sameConversation = turn.conversation == conversationEpoch_;
  if (sameConversation && turn.index < messages_.size()) {
    ChatMessage& message = messages_[turn.index];
    message.isStreaming = false;
    if (message.text.empty() && !message.failure) message.failure = "No answer was produced.";
    Q_EMIT messagesChanged();
  }
  if (turn.generation != turnGeneration_) return;  // a newer turn owns the working state
  setWorking(false);
  if (sameConversation) persist();
  // A failed answer may mean the model's server is gone (an adopted one that died still reads
  // "Ready"): asking again shows the blocker and has a dead server restarted.
  if (sameConversation && turn.index < messages_.size() && messages_[turn.index].failure) refreshBlocker();
}

void ChatStore::stop() {
  if (!messages_.empty() && messages_.back().role == ChatMessage::Role::assistant && messages_.back().isStreaming) {
    messages_.back().stopped = true;
    Q_EMIT messagesChanged();
  }
  backend_->cancel();
  setWorking(false);
  persist();
}

void ChatStore::persist() {
  if (messages_.empty() || services_.history == nullptr) return;
  const bool wasUnsaved = !conversationID_;
  if (wasUnsaved) setConversation(Uuid::random().toString(), conversationTitle_);
  const std::string id = *conversationID_;
  const std::string title = conversationTitle_.empty() ? provisionalTitle(messages_) : conversationTitle_;
  services_.history->save(id, title, messages_);
  unsaved_ = false;
  raiseRevision();
  if (wasUnsaved || conversationTitle_.empty()) requestTitle(id);
}

void ChatStore::leaveConversation() {
  ++conversationEpoch_;
  setMessages({});
  setConversation(std::nullopt, "");
}

void ChatStore::newConversation() {
  if (isWorking_) {
    backend_->cancel();
    setWorking(false);
  }
  if (unsaved_) persist();
  leaveConversation();
  setDraft("");
  setDraftAttachments({});
}

void ChatStore::open(const std::string& requested) {
  // Held by value: leaving the conversation on screen saves it, and a caller's list of
  // conversations that `requested` points into may be read again meanwhile.
  const std::string id = requested;
  if (conversationID_ == id) return;
  newConversation();
  if (services_.history == nullptr) return;
  setMessages(services_.history->load(id));
  unsaved_ = false;
  setConversation(id, services_.history->title(id).value_or(""));
}

void ChatStore::remove(const std::string& id) {
  if (services_.history != nullptr) services_.history->execute(conversation_sql::remove, {id});
  if (conversationID_ == id) leaveConversation();
  raiseRevision();
}

void ChatStore::removeAll() {
  if (services_.history != nullptr) services_.history->execute(conversation_sql::removeAll, {});
  leaveConversation();
  raiseRevision();
}

void ChatStore::rename(const std::string& id, const std::string& title) {
  const std::string trimmed(common::trim_unicode_whitespace(title));
  if (trimmed.empty()) return;
  if (services_.history != nullptr) services_.history->execute(conversation_sql::rename, {trimmed, id});
  if (conversationID_ == id) setConversation(conversationID_, trimmed);
  raiseRevision();
}

std::vector<ConversationSummary> ChatStore::recentConversations() const {
  if (services_.history == nullptr) return {};
  return services_.history->list(200);
}

void ChatStore::modelStateChanged(const ModelState& state) {
  if (lastModelState_ == state) return;
  lastModelState_ = state;
  refreshBlocker();
}

void ChatStore::refreshBlocker(std::function<void()> done) {
  std::shared_ptr<AgentBackend> backend = backend_;
  runThen(
      services_.workers, services_.main, this,
      [backend](const common::CancelFlag& flag) { return backend->availability(flag); },
      [this, backend, done = std::move(done)](std::optional<std::string> blocker) {
        ChatStore& store = *this;
        const bool progress =
            blocker && store.services_.modelState && isPreparing(store.services_.modelState());
        if (blocker != store.blocker_) {
          store.blocker_ = blocker;
          Q_EMIT store.blockerChanged();
        }
        if (progress != store.blockerIsProgress_) {
          store.blockerIsProgress_ = progress;
          Q_EMIT store.blockerIsProgressChanged();
        }
        if (!blocker) store.services_.workers.run([backend](const common::CancelFlag& flag) { backend->warmUp(flag); });
        if (done) done();
      });
}

void ChatStore::setBackend(std::shared_ptr<AgentBackend> backend) {
  if (isWorking_) {
    backend_->cancel();
    setWorking(false);
  }
  backend_ = std::move(backend);
  refreshBlocker();
}

bool ChatStore::isPreparing(const ModelState& state) {
  return std::holds_alternative<model_state::Idle>(state) ||
         std::holds_alternative<model_state::CheckingHardware>(state) ||
         std::holds_alternative<model_state::Downloading>(state) ||
         std::holds_alternative<model_state::Verifying>(state) ||
         std::holds_alternative<model_state::StartingServer>(state);
}

}  // namespace halyard
