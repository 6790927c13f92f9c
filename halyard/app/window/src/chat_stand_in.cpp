/*
 * Shows a chat store as a page of HTML and feeds the composer's text back to it. Typing goes into
 * the store's draft, sending goes through the store, and the store's change signals redraw the
 * part concerned, so the widget keeps no chat state beyond what it displays.
 */
#include "halyard/app/window/chat_stand_in.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

namespace halyard {

namespace {

// Escaping comes first; the other way round the inserted break tags would be escaped too and show
// as text.
QString html(const std::string& text) { return QString::fromStdString(text).toHtmlEscaped().replace('\n', "<br>"); }

}  // namespace

ChatStandIn::ChatStandIn(ChatStore& store, EventBus& bus, QWidget* parent)
    : QWidget(parent),
      store_(store),
      transcript_(new QTextBrowser(this)),
      blocker_(new QLabel(this)),
      composer_(new QLineEdit(this)),
      send_(new QPushButton(QStringLiteral("Send"), this)) {
  transcript_->setOpenExternalLinks(true);
  transcript_->setPlaceholderText(QStringLiteral("Ask about your documents."));
  blocker_->setWordWrap(true);
  blocker_->setContentsMargins(8, 4, 8, 4);
  composer_->setPlaceholderText(QStringLiteral("Ask anything"));
  composer_->setObjectName(QStringLiteral("composer"));

  auto* row = new QHBoxLayout;
  row->addWidget(composer_, 1);
  row->addWidget(send_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(transcript_, 1);
  layout->addWidget(blocker_);
  layout->addLayout(row);

  // `textEdited` fires for typing but not for `setText`, so a draft coming from the store is not
  // echoed back.
  connect(composer_, &QLineEdit::textEdited, this, [this](const QString& text) { store_.setDraft(text.toStdString()); });
  auto send = [this] {
    store_.setDraft(composer_->text().toStdString());
    store_.send();
  };
  connect(composer_, &QLineEdit::returnPressed, this, send);
  connect(send_, &QPushButton::clicked, this, send);
  connect(&store_, &ChatStore::draftChanged, this, [this] {
    const QString draft = QString::fromStdString(store_.draft());
    // `setText` moves the cursor to the end, so it is skipped for the echo of the user's own
    // typing.
    if (composer_->text() != draft) composer_->setText(draft);
  });
  connect(&store_, &ChatStore::messagesChanged, this, &ChatStandIn::showMessages);
  connect(&store_, &ChatStore::blockerChanged, this, &ChatStandIn::showBlocker);
  connect(&store_, &ChatStore::isWorkingChanged, this, &ChatStandIn::showWorking);
  // The notification may come from any thread; the focus moves on this one.
  focus_ = bus.subscribe(std::string(notifications::focusComposer), [self = QPointer<ChatStandIn>(this)](const QVariantMap&) {
    QMetaObject::invokeMethod(
        self, [self] {
          if (self) self->composer_->setFocus(Qt::OtherFocusReason);
        },
        Qt::QueuedConnection);
  });
  // The signals tell only of later changes, so the store's present state is shown once by hand.
  composer_->setText(QString::fromStdString(store_.draft()));
  showMessages();
  showBlocker();
  showWorking();
}

void ChatStandIn::showMessages() {
  QString page;
  for (const ChatMessage& message : store_.messages()) {
    const bool user = message.role == ChatMessage::Role::user;
    // Both values go in with one `arg` call, so a "%1" in the message text is left as it is.
    page += QStringLiteral("<p><b>%1</b><br>%2").arg(user ? QStringLiteral("You") : QStringLiteral("Bramble"),
                                                      html(message.text));
    for (const ToolActivity& activity : message.activity) page += QStringLiteral("<br><i>%1</i>").arg(html(ToolActivity::label(activity.tool)));
    if (message.failure) page += QStringLiteral("<br><span style='color:#a33'>%1</span>").arg(html(*message.failure));
    for (const Citation& citation : message.citations) {
      // A `fileURL` is taken as a local path and gets the file scheme in front; without one,
      // `path` is the target as it stands.
      const QString target = citation.fileURL ? QUrl::fromLocalFile(QString::fromStdString(*citation.fileURL)).toString()
                                              : QString::fromStdString(citation.path);
      page += QStringLiteral("<br>\u2197 <a href=\"%1\">%2</a>").arg(target.toHtmlEscaped(), html(citation.name));
    }
    page += QStringLiteral("</p>");
  }
  transcript_->setHtml(page);
  // A new page starts at the top; moving the cursor brings the latest message into view.
  transcript_->moveCursor(QTextCursor::End);
}

void ChatStandIn::showBlocker() {
  blocker_->setText(store_.blocker() ? QString::fromStdString(*store_.blocker()) : QString());
  blocker_->setVisible(store_.blocker().has_value());
}

void ChatStandIn::showWorking() { send_->setEnabled(!store_.isWorking()); }

}  // namespace halyard
