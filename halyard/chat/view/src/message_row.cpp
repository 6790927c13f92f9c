/*
 * Shows one chat message as a vertical stack of widgets and keeps them in step with the message as
 * it changes. The constructor looks at the role once, builds the assistant's or the user's
 * widgets, and fills them through the matching update method. Later changes come in through
 * setMessage, which compares, stores and then updates the same widgets in place. A row must
 * therefore keep the role it was built with, because each update method relies on widgets that
 * only its own build method creates.
 */
#include "halyard/chat/view/message_row.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include "halyard/ui/bramble_view/working_line.h"
#include "halyard/chat/view/attachment_thumbnail.h"
#include "halyard/chat/presentation/chat_window_rules.h"
#include "halyard/ui/markdown_view/markdown_text.h"
#include "view_parts.h"

namespace halyard {

using look::TextStyle;
using view_parts::qs;

namespace {

// The user's words verbatim on the accent colour at 15 %, in a rounded rectangle.
class Bubble final : public QLabel {
 public:
  Bubble() {
    // Plain text keeps any markup the user typed visible as characters instead of rendering it.
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    setContentsMargins(10, 10, 10, 10);
    // Maximum makes the size hint an upper limit on the width: the layout may squeeze the bubble
    // and wrap its text, but does not stretch it across the row.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Minimum);
  }

  // As wide as the longest line of the text needs (the row narrows it further when it must);
  // QLabel's own guess for wrapped text is a narrow column.
  QSize sizeHint() const override {
    // Measures each line between hard breaks and keeps the widest. If that is 100 pixels, the
    // width is 100 + 10 + 10 + 2 = 122, and the height is what QLabel needs at that width. Empty
    // text gives a width of 22.
    int natural = 0;
    for (const QString& line : text().split(u'\n')) natural = std::max(natural, fontMetrics().horizontalAdvance(line));
    const QMargins margins = contentsMargins();
    const int width = natural + margins.left() + margins.right() + 2;
    return QSize(width, QLabel::heightForWidth(width));
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    {
      // The inner block destroys this painter before QLabel::paintEvent runs, since a widget can
      // have only one active painter at a time. Filling first also puts the tint behind the text.
      QPainter painter(this);
      painter.setRenderHint(QPainter::Antialiasing);
      QColor tint = palette().color(QPalette::Highlight);
      tint.setAlphaF(0.15f);
      QPainterPath shape;
      shape.addRoundedRect(QRectF(rect()), 12, 12);
      painter.fillPath(shape, tint);
    }
    QLabel::paintEvent(event);
  }
};

const QColor kRed(214, 48, 49);
const QColor kNoteOrange(204, 143, 0);

}  // namespace

MessageRow::MessageRow(const ChatMessage& message, CitationStrip::DocumentRoot documentRoot, PlatformActions actions,
                       QWidget* parent)
    : QWidget(parent), message_(message) {
  stack_ = new QVBoxLayout(this);
  stack_->setContentsMargins(0, 0, 0, 0);
  stack_->setSpacing(8);
  if (message_.role == ChatMessage::Role::assistant) {
    buildAssistant(std::move(documentRoot), std::move(actions));
    updateAssistant();
  } else {
    buildUser();
    // The attachment row is still empty here, so the thumbnails have to be built whatever the
    // message holds.
    updateUser(true);
  }
}

void MessageRow::setMessage(const ChatMessage& message) {
  if (message == message_) return;
  // Has to be compared before message_ is overwritten; afterwards both sides would be equal and
  // the thumbnails would never be rebuilt.
  const bool attachmentsChanged = message.attachments != message_.attachments;
  message_ = message;
  if (message_.role == ChatMessage::Role::assistant) {
    updateAssistant();
  } else {
    updateUser(attachmentsChanged);
  }
}

void MessageRow::setRetryable(bool retryable) {
  // Stored as well as applied, because updateAssistant combines the same flag with a failure that
  // may arrive later. The button needs both.
  retryable_ = retryable;
  if (retry_ != nullptr) retry_->setVisible(retryable_ && message_.failure.has_value());
}

void MessageRow::buildAssistant(CitationStrip::DocumentRoot documentRoot, PlatformActions actions) {
  thinking_ = new ThinkingStrip;
  activity_ = new ActivityStrip;
  answer_ = new MarkdownText;
  connect(answer_, &MarkdownText::linkActivated, this, &MessageRow::linkActivated);
  failureRow_ = new QWidget;
  auto* failure = new QHBoxLayout(failureRow_);
  failure->setContentsMargins(0, 0, 0, 0);
  failure->setSpacing(6);
  failure->addWidget(view_parts::symbol("exclamationmark.circle", TextStyle::callout, kRed));
  failure_ = view_parts::text({}, TextStyle::callout, kRed);
  failure_->setWordWrap(true);
  failure->addWidget(failure_, 1);
  retry_ = new QPushButton(tr("Try Again"));
  retry_->setVisible(false);
  connect(retry_, &QPushButton::clicked, this, &MessageRow::retryRequested);
  failure->addWidget(retry_, 0, Qt::AlignTop);
  stoppedRow_ = new QWidget;
  auto* stopped = new QHBoxLayout(stoppedRow_);
  stopped->setContentsMargins(0, 0, 0, 0);
  stopped->setSpacing(6);
  stopped->addWidget(view_parts::symbol("stop.circle.fill", TextStyle::callout, view_parts::level(look::Hierarchy::secondary)));
  stopped_ = view_parts::text(tr("You stopped this answer."), TextStyle::callout, look::Hierarchy::secondary);
  stopped->addWidget(stopped_, 1);
  stoppedRow_->setVisible(false);
  // The answer's note (it consulted no document) in the colour of a warning, below the text it
  // qualifies.
  noteRow_ = new QWidget;
  auto* note = new QHBoxLayout(noteRow_);
  note->setContentsMargins(0, 0, 0, 0);
  note->setSpacing(6);
  note->addWidget(view_parts::symbol("exclamationmark.triangle.fill", TextStyle::callout, kNoteOrange), 0, Qt::AlignTop);
  note_ = view_parts::text({}, TextStyle::callout, look::Hierarchy::secondary);
  note_->setWordWrap(true);
  note->addWidget(note_, 1);
  noteRow_->setVisible(false);
  copy_ = new QPushButton(tr("Copy"));
  copy_->setFlat(true);
  copy_->setToolTip(tr("Copy the answer"));
  copy_->setVisible(false);
  // Takes its own copy of copyText because actions is moved into the citation strip below. The
  // message text is read at the click, so the button copies the text as it then stands, not as it
  // was when the row was built.
  connect(copy_, &QPushButton::clicked, this, [this, copyText = actions.copyText] {
    if (copyText) copyText(qs(message_.text));
  });
  citations_ = new CitationStrip(std::move(documentRoot), std::move(actions));
  stack_->addWidget(thinking_);
  stack_->addWidget(activity_);
  stack_->addWidget(answer_);
  stack_->addWidget(noteRow_);
  stack_->addWidget(failureRow_);
  stack_->addWidget(stoppedRow_);
  stack_->addWidget(citations_);
  stack_->addWidget(copy_, 0, Qt::AlignLeft);
}

void MessageRow::updateAssistant() {
  const ChatMessage& m = message_;
  thinking_->setVisible(!m.thinking.empty());
  if (!m.thinking.empty()) thinking_->setThinking(m.thinking, chat_rules::isThinking(m));
  activity_->setVisible(!m.activity.empty());
  if (!m.activity.empty()) activity_->setActivity(m.activity);

  // The working line exists only while there is current work: it is created when work appears,
  // updated in place while work goes on, and deleted when none is left.
  const auto work = BrambleWork::current(m);
  if (work && working_ == nullptr) {
    // The number is derived from the message id, so a line recreated for the same message during
    // this run gets the same one.
    working_ = new WorkingLine(*work, static_cast<int64_t>(std::hash<Uuid>{}(m.id)));
    working_->setContentsMargins(0, 2, 0, 0);
    // Index 2 is the place after the thinking and activity strips and before the answer. Hidden
    // widgets keep their index, so this holds even when both strips are invisible; adding a widget
    // above the answer in buildAssistant means changing the number.
    stack_->insertWidget(2, working_);
  } else if (work) {
    working_->setWork(*work);
  } else if (working_ != nullptr) {
    delete working_;
    // Resetting the pointer lets the next piece of work create a fresh line.
    working_ = nullptr;
  }

  answer_->setVisible(!m.text.empty());
  answer_->setText(qs(m.text));
  failureRow_->setVisible(m.failure.has_value());
  failure_->setText(m.failure ? qs(*m.failure) : QString());
  retry_->setVisible(retryable_ && m.failure.has_value());
  // A failure takes precedence: a message that is both stopped and failed shows only the failure
  // row.
  stoppedRow_->setVisible(m.stopped && !m.failure);
  // The note is held back until streaming ends, and so is the copy button below.
  noteRow_->setVisible(m.note.has_value() && !m.isStreaming);
  note_->setText(m.note ? qs(*m.note) : QString());
  citations_->setVisible(!m.citations.empty());
  citations_->setCitations(m.citations);
  copy_->setVisible(!m.isStreaming && !m.text.empty());
}

void MessageRow::buildUser() {
  attachmentRow_ = new QWidget;
  attachments_ = new QHBoxLayout(attachmentRow_);
  attachments_->setContentsMargins(0, 0, 0, 0);
  attachments_->setSpacing(8);
  stack_->addWidget(attachmentRow_);
  bubble_ = new Bubble;
  auto* right = new QHBoxLayout;
  right->setContentsMargins(0, 0, 0, 0);
  // The stretch takes up the spare width and so pushes the bubble to the right edge.
  right->addStretch(1);
  right->addWidget(bubble_);
  stack_->addLayout(right);
}

void MessageRow::updateUser(bool attachmentsChanged) {
  if (attachmentsChanged) {
    // takeAt hands over the layout item but does not delete its widget, so both are deleted here.
    // The leading stretch has no widget, and deleting the null pointer does nothing.
    while (QLayoutItem* item = attachments_->takeAt(0)) {
      delete item->widget();
      delete item;
    }
    // The loop above removed the stretch too, so it is added again, ahead of the thumbnails, to
    // keep them on the right.
    attachments_->addStretch(1);
    for (const ChatAttachment& attachment : message_.attachments) {
      attachments_->addWidget(new AttachmentThumbnail(attachment, 96));
    }
  }
  attachmentRow_->setVisible(!message_.attachments.empty());
  bubble_->setVisible(!message_.text.empty());
  bubble_->setText(qs(message_.text));
}

}  // namespace halyard
