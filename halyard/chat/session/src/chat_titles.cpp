#include "common/unicode_case.h"
#include "halyard/chat/session/chat_store.h"
#include "halyard/base/text/graphemes.h"

namespace halyard {
namespace {

const ChatMessage* firstWith(const std::vector<ChatMessage>& messages, ChatMessage::Role role, bool needsText) {
  for (const auto& message : messages) {
    if (message.role == role && (!needsText || !message.text.empty())) return &message;
  }
  return nullptr;
}

}  // namespace

std::string ChatStore::provisionalTitle(const std::vector<ChatMessage>& messages) {
  const ChatMessage* question = firstWith(messages, ChatMessage::Role::user, false);
  std::string_view text = question ? std::string_view(question->text) : std::string_view("New conversation");
  // The first non-empty line; a text of line feeds only stays as it is (and trims to nothing).
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    if (end > start) {
      text = text.substr(start, end - start);
      break;
    }
    start = end + 1;
  }
  text = common::trim_unicode_whitespace(text);
  if (graphemeCount(text) <= 60) return std::string(text);
  return std::string(graphemePrefix(text, 60)) + "…";
}

void ChatStore::requestTitle(const std::string& id) {
  if (naming_.contains(id)) return;
  const ChatMessage* question = firstWith(messages_, ChatMessage::Role::user, false);
  const ChatMessage* answer = firstWith(messages_, ChatMessage::Role::assistant, true);
  // Not yet: a later save, with an answer, asks again.
  if (question == nullptr || question->text.empty() || answer == nullptr) return;
  naming_.insert(id);
  const std::string expected = provisionalTitle(messages_);
  std::shared_ptr<AgentBackend> backend = backend_;
  runThen(
      services_.workers, services_.main, this,
      [backend, q = question->text, a = answer->text](const common::CancelFlag& flag) { return backend->title(q, a, flag); },
      [this, id, expected](std::optional<std::string> title) {
        if (!title || title->empty()) return;
        ChatStore& store = *this;
        // The user's own name, given while the model thought, wins.
        if (store.services_.history == nullptr || store.services_.history->title(id) != expected) return;
        store.rename(id, *title);
      });
}

}  // namespace halyard
