#pragma once
// A plain chat for the Chat tab's slot until the chat window is in place: the transcript with
// each answer's sources as links that open the file, why the assistant cannot answer, and a
// one-line composer that sends the draft. It follows the chat store and takes the keyboard on
// "ChatView.focusComposer".

#include <QWidget>

#include "halyard/chat/session/chat_store.h"
#include "halyard/base/foundation/event_bus.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTextBrowser;

namespace halyard {

class ChatStandIn final : public QWidget {
  Q_OBJECT

 public:
  ChatStandIn(ChatStore& store, EventBus& bus, QWidget* parent = nullptr);

  QLineEdit* composer() const { return composer_; }
  QTextBrowser* transcript() const { return transcript_; }
  QLabel* blocker() const { return blocker_; }

 private:
  void showMessages();
  void showBlocker();
  void showWorking();

  ChatStore& store_;
  QTextBrowser* transcript_;
  QLabel* blocker_;
  QLineEdit* composer_;
  QPushButton* send_;
  EventBus::Subscription focus_;
};

}  // namespace halyard
