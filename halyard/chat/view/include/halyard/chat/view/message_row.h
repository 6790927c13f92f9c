#pragma once
// One message of the conversation. A question is a bubble at the right with its pictures
// above it; an answer is a full-width column that grows while it streams: reasoning strip,
// tool strip, working line, the Markdown answer, a failure or stopped line and the sources. The row's
// parts are made once and updated in place, so a strip the user unfolded stays unfolded.

#include <QWidget>

#include "halyard/transcript/chat_message.h"
#include "halyard/chat/view/strips.h"

class QLabel;
class QHBoxLayout;
class QVBoxLayout;

class QPushButton;

namespace halyard {

class MarkdownText;
class WorkingLine;

class MessageRow final : public QWidget {
  Q_OBJECT

 public:
  MessageRow(const ChatMessage& message, CitationStrip::DocumentRoot documentRoot, PlatformActions actions,
             QWidget* parent = nullptr);

  void setMessage(const ChatMessage& message);
  // Shows "Try Again" beside the failure (the window offers it on the last answer only).
  void setRetryable(bool retryable);
  const ChatMessage& message() const { return message_; }

  // The parts, for tests and the window; each is hidden (or absent) when its condition fails.
  ThinkingStrip* thinkingStrip() const { return thinking_; }
  ActivityStrip* activityStrip() const { return activity_; }
  WorkingLine* workingLine() const { return working_; }
  MarkdownText* answer() const { return answer_; }
  QLabel* failureLine() const { return failure_; }
  QPushButton* retryButton() const { return retry_; }
  // "You stopped this answer." under an answer the user stopped.
  QLabel* stoppedLine() const { return stopped_; }
  // The answer's note (no document was consulted), shown once the answer has ended.
  QWidget* noteRow() const { return noteRow_; }
  QLabel* noteLine() const { return note_; }
  // "Copy" under a finished answer: its text to the clipboard.
  QPushButton* copyButton() const { return copy_; }
  CitationStrip* citationStrip() const { return citations_; }
  QLabel* bubble() const { return bubble_; }
  QWidget* attachmentRow() const { return attachmentRow_; }

 Q_SIGNALS:
  void linkActivated(const QString& link);
  void retryRequested();

 private:
  void buildAssistant(CitationStrip::DocumentRoot documentRoot, PlatformActions actions);
  void buildUser();
  void updateAssistant();
  void updateUser(bool attachmentsChanged);

  ChatMessage message_;
  QVBoxLayout* stack_;
  ThinkingStrip* thinking_ = nullptr;
  ActivityStrip* activity_ = nullptr;
  WorkingLine* working_ = nullptr;
  MarkdownText* answer_ = nullptr;
  QWidget* failureRow_ = nullptr;
  QLabel* failure_ = nullptr;
  QPushButton* retry_ = nullptr;
  QWidget* stoppedRow_ = nullptr;
  QLabel* stopped_ = nullptr;
  QWidget* noteRow_ = nullptr;
  QLabel* note_ = nullptr;
  QPushButton* copy_ = nullptr;
  bool retryable_ = false;
  CitationStrip* citations_ = nullptr;
  QLabel* bubble_ = nullptr;
  QWidget* attachmentRow_ = nullptr;
  QHBoxLayout* attachments_ = nullptr;
};

}  // namespace halyard
