/*
 * Lays out the chat from top to bottom (tool bar, banner, header, message rows, composer) and
 * keeps it in step with the chat store. Clicks and typing mostly call the store; the store's
 * signals run the sync methods, which read its state afresh and set the widgets. The draft travels
 * both ways, with a comparison at either end that stops the echo. The build methods have to run
 * before the first sync, because the sync methods use the widgets they create. Optional services
 * either get a default in the constructor or are tested before use.
 */
#include "halyard/chat/view/chat_view.h"

#include <QAction>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextLayout>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <random>

#include "halyard/ui/bramble_view/bramble_sprite.h"
#include "halyard/ui/bramble_view/motion.h"
#include "halyard/chat/session/chat_store.h"
#include "halyard/chat/view/message_row.h"
#include "halyard/chat/view/spinner.h"
#include "halyard/chat/view/suggestion_list.h"
#include "halyard/library/index_monitor/index_monitor.h"
#include "view_parts.h"

namespace halyard {

using look::Hierarchy;
using look::TextStyle;
using view_parts::qs;
using Mode = chat_rules::HeaderSprite::Mode;

namespace {

constexpr int kComposerMaxLines = 5;

QFrame* divider() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  QPalette palette = line->palette();
  palette.setColor(QPalette::WindowText, look::foreground(Hierarchy::tertiary, palette));
  line->setPalette(palette);
  return line;
}

// A widget that fills its rectangle with a colour it is told, for the banner.
class Tinted final : public QWidget {
 public:
  void setTint(const QColor& tint) {
    tint_ = tint;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), tint_); }

 private:
  QColor tint_;
};

// The draft field: grows from one to five lines, then scrolls. Return submits; Shift+Return
// is left to the field, which inserts a line break.
class ComposerField final : public QPlainTextEdit {
 public:
  explicit ComposerField(std::function<void()> submit) : submit_(std::move(submit)) {
    setPlaceholderText(QStringLiteral("Ask a question\u2026"));
    setTabChangesFocus(true);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    document()->setDocumentMargin(9);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
    connect(document(), &QTextDocument::contentsChanged, this, [this] { fitHeight(); });
    fitHeight();
  }

  int visibleLines() const { return lines_; }

 protected:
  // Return on the main keys and Enter on the keypad both submit. The event is accepted and kept
  // from the base class, which would otherwise put a line break into the draft.
  void keyPressEvent(QKeyEvent* event) override {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        !(event->modifiers() & Qt::ShiftModifier)) {
      submit_();
      event->accept();
      return;
    }
    QPlainTextEdit::keyPressEvent(event);
  }

  void paintEvent(QPaintEvent* event) override {
    {
      // This painter lives in its own block because the base class opens another one on the same
      // viewport, and a device takes one active painter at a time. The shape goes down first; the
      // transparent style sheet background lets it show behind the text.
      QPainter painter(viewport());
      painter.setRenderHint(QPainter::Antialiasing);
      QPainterPath shape;
      shape.addRoundedRect(QRectF(viewport()->rect()), 10, 10);
      painter.fillPath(shape, look::foreground(Hierarchy::quaternary, palette(), 0.5));
    }
    QPlainTextEdit::paintEvent(event);
  }

  // A new width wraps the text differently, so the lines are counted again once the base class has
  // taken the new size.
  void resizeEvent(QResizeEvent* event) override {
    QPlainTextEdit::resizeEvent(event);
    fitHeight();
  }

 private:
  // Counts wrapped lines, not paragraphs, and turns them into a fixed height. A block that has no
  // laid out lines yet still counts as one, so an empty draft is one line high.
  void fitHeight() {
    int lines = 0;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
      lines += std::max(1, block.layout() != nullptr ? block.layout()->lineCount() : 1);
    }
    lines_ = std::clamp(lines, 1, kComposerMaxLines);
    // The two nines are the document margin above and below. With a line spacing of 17 and no
    // frame, three lines give 51 + 18 + 2 = 71; eight lines are clamped to five and give 105.
    const int height = lines_ * fontMetrics().lineSpacing() + 2 * 9 + 2 * frameWidth() + 2;
    // setFixedHeight leads to resizeEvent, which calls this method again; the comparison ends that
    // round once the height fits.
    if (height != this->height()) setFixedHeight(height);
  }

  std::function<void()> submit_;
  int lines_ = 1;
};

// The list's content. Its word-wrapped labels report tall minimum heights (as if squeezed
// narrow), which the scroll area would take as the content's height and leave blank space
// below the last row; the height for the actual width decides instead.
class ListContent final : public QWidget {
 public:
  QSize minimumSizeHint() const override { return QSize(0, 0); }
};

QToolButton* roundButton(std::string_view symbol, const QColor& colour) {
  auto* button = new QToolButton;
  button->setAutoRaise(true);
  button->setIcon(look::symbolIcon(symbol, colour));
  const int side = QFontMetrics(look::font(TextStyle::title2)).height() + 4;
  button->setIconSize(QSize(side, side));
  button->setToolButtonStyle(Qt::ToolButtonIconOnly);
  return button;
}

}  // namespace

ChatView::ChatView(Services services, QWidget* parent)
    : QWidget(parent), services_(std::move(services)), store_(services_.store) {
  // The default draws an index from 0 to n - 1, so n must be at least 1: with zero the unsigned
  // subtraction would wrap round. Both defaults are set before the flourish is made, which is
  // handed pick.
  if (!services_.pick) {
    services_.pick = [](size_t n) {
      static std::random_device device;
      return std::uniform_int_distribution<size_t>(0, n - 1)(device);
    };
  }
  if (!services_.now) services_.now = [] { return std::chrono::system_clock::now(); };
  webSearchEnabled_ = services_.webSearchEnabled ? services_.webSearchEnabled() : true;
  flourish_ = std::make_unique<ClosingFlourish>(services_.main, services_.pick);
  flourish_->changed = [this] { syncHeader(); };

  buildToolBar();
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);
  stack->addWidget(toolBar_);
  stack->addWidget(buildBanner());
  stack->addWidget(buildHeader());
  headerDivider_ = divider();
  stack->addWidget(headerDivider_);
  stack->addWidget(buildList(), 1);
  stack->addWidget(divider());
  stack->addWidget(buildComposer());

  connect(&store_, &ChatStore::messagesChanged, this, [this] {
    syncMessages();
    syncHeader();
    syncComposer();
  });
  // The flourish hears of the change before syncHeader runs, because the header reads the
  // flourish's scene to choose its sprite.
  connect(&store_, &ChatStore::isWorkingChanged, this, [this] {
    flourish_->workingChanged(store_.isWorking(), store_.messages());
    syncRetry();
    syncHeader();
    syncComposer();
  });
  connect(&store_, &ChatStore::draftChanged, this, [this] {
    syncDraft();
    syncComposer();
  });
  connect(&store_, &ChatStore::draftAttachmentsChanged, this, &ChatView::syncComposer);
  connect(&store_, &ChatStore::blockerChanged, this, &ChatView::syncBanner);
  connect(&store_, &ChatStore::blockerIsProgressChanged, this, &ChatView::syncBanner);
  if (services_.monitor != nullptr) {
    connect(services_.monitor, &IndexMonitor::changed, this,
            [this] { pill_->setText(qs(services_.monitor->summary())); });
  }

  // The signals report later changes only, so the state the store already has is copied into the
  // widgets once here.
  syncDraft();
  syncMessages();
  syncBanner();
  syncHeader();
  syncComposer();
}

ChatView::~ChatView() = default;

void ChatView::buildToolBar() {
  toolBar_ = new QToolBar;
  toolBar_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  toolBar_->setMovable(false);
  history_ = toolBar_->addAction(look::symbolIcon("clock.arrow.circlepath"), tr("History"));
  history_->setToolTip(tr("Past conversations"));
  connect(history_, &QAction::triggered, this, &ChatView::showHistory);
  newConversation_ = toolBar_->addAction(look::symbolIcon("square.and.pencil"), tr("New Conversation"));
  newConversation_->setToolTip(tr("Start a fresh conversation"));
  connect(newConversation_, &QAction::triggered, this, [this] {
    store_.newConversation();
    focusComposer();
  });
}

QWidget* ChatView::buildBanner() {
  auto* banner = new Tinted;
  banner_ = banner;
  auto* row = new QHBoxLayout(banner);
  row->setContentsMargins(10, 10, 10, 10);
  row->setSpacing(8);
  bannerSpinner_ = new Spinner(14);
  row->addWidget(bannerSpinner_);
  bannerIcon_ = view_parts::symbol("exclamationmark.triangle.fill", TextStyle::callout, QColor(204, 143, 0));
  row->addWidget(bannerIcon_);
  bannerText_ = view_parts::text({}, TextStyle::callout);
  bannerText_->setWordWrap(true);
  row->addWidget(bannerText_, 1);
  retry_ = new QPushButton(tr("Retry"));
  retry_->setFlat(true);
  connect(retry_, &QPushButton::clicked, this, [this] {
    // The model's own action where its state offers one; then the banner looks again.
    if (services_.modelAction && services_.act)
      if (const auto action = services_.modelAction()) services_.act(action->kind);
    store_.refreshBlocker();
  });
  row->addWidget(retry_);
  return banner;
}

QWidget* ChatView::buildHeader() {
  header_ = new QWidget;
  auto* row = new QHBoxLayout(header_);
  row->setContentsMargins(12, 6, 10, 6);
  pill_ = view_parts::text({}, TextStyle::caption, Hierarchy::secondary);
  if (services_.monitor != nullptr) pill_->setText(qs(services_.monitor->summary()));
  pill_->setVisible(services_.monitor != nullptr);
  row->addWidget(pill_);
  row->addStretch(1);
  headerSprite_ = new BrambleSprite(bramble::Scene::typing, 24.0);
  row->addWidget(headerSprite_);
  hero_ = new QLabel;
  hero_->setFixedSize(24, 24);
  hero_->setPixmap(bramble::heroPixmap().scaled(24, 24, Qt::KeepAspectRatio, Qt::FastTransformation));
  hero_->setAccessibleName(QStringLiteral("Bramble is resting"));
  row->addWidget(hero_);
  return header_;
}

QWidget* ChatView::buildGreeting() {
  greeting_ = new QWidget;
  auto* stack = new QVBoxLayout(greeting_);
  stack->setContentsMargins(0, 24, 0, 24);
  stack->setSpacing(10);
  stack->addWidget(new BrambleSprite(56.0), 0, Qt::AlignLeft);
  QLabel* greeting = view_parts::text(qs(services_.venue.greeting()), TextStyle::title3);
  greeting->setFont(look::boldFont(TextStyle::title3));
  greeting->setWordWrap(true);
  stack->addWidget(greeting);
  privacyNote_ = view_parts::text({}, TextStyle::body, Hierarchy::secondary);
  privacyNote_->setWordWrap(true);
  stack->addWidget(privacyNote_);
  // With a monitor the questions follow the index; without one they are the venue's fixed list.
  // Either way the owner sees a SuggestionList and its picked signal.
  if (services_.monitor != nullptr) {
    suggestions_ = new IndexedSuggestions(*services_.monitor);
  } else {
    suggestions_ = new SuggestionList(services_.venue.suggestions());
  }
  suggestions_->setContentsMargins(0, 4, 0, 0);
  // A picked question becomes the draft and is not sent, so the user can still edit it. The text
  // reaches the field through draftChanged, and focusing afterwards leaves the cursor behind it.
  connect(suggestions_, &SuggestionList::picked, this, [this](const QString& question) {
    store_.setDraft(question.toStdString());
    focusComposer();
  });
  stack->addWidget(suggestions_);
  return greeting_;
}

QWidget* ChatView::buildList() {
  scroll_ = new QScrollArea;
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // A bar that is always shown keeps the viewport's width the same when the content outgrows it,
  // so wrapped rows need not wrap again.
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto* content = new ListContent;
  rowsLayout_ = new QVBoxLayout(content);
  rowsLayout_->setContentsMargins(16, 16, 16, 16);
  rowsLayout_->setSpacing(14);
  // The greeting stays at index 0 even while hidden, and the stretch stays last to take up spare
  // height. syncMessages relies on this when it inserts rows from index 1.
  rowsLayout_->addWidget(buildGreeting());
  rowsLayout_->addStretch(1);
  scroll_->setWidget(content);
  return scroll_;
}

QWidget* ChatView::buildComposer() {
  auto* composer = new QWidget;
  auto* row = new QHBoxLayout(composer);
  row->setContentsMargins(12, 12, 12, 12);
  row->setSpacing(8);
  composer_ = new ComposerField([this] { store_.send(); });
  // Typing "hi" stores "hi"; syncDraft then finds field and store equal and returns, so the cursor
  // stays where the user has it. In the other direction, a draft set by the store arrives here
  // already equal and is not stored again.
  connect(composer_, &QPlainTextEdit::textChanged, this, [this] {
    const std::string text = composer_->toPlainText().toStdString();
    if (text != store_.draft()) store_.setDraft(text);
  });
  row->addWidget(composer_, 1, Qt::AlignBottom);
  stop_ = roundButton("stop.circle.fill", QColor(214, 48, 49));
  stop_->setToolTip(tr("Stop"));
  connect(stop_, &QToolButton::clicked, this, [this] { store_.stop(); });
  row->addWidget(stop_, 0, Qt::AlignBottom);
  send_ = roundButton("arrow.up.circle.fill", palette().color(QPalette::Highlight));
  connect(send_, &QToolButton::clicked, this, [this] { store_.send(); });
  row->addWidget(send_, 0, Qt::AlignBottom);
  return composer;
}

QPlainTextEdit* ChatView::composer() const { return composer_; }

bool ChatView::bannerShowsSpinner() const { return !bannerSpinner_->isHidden(); }

MessageRow* ChatView::row(const Uuid& id) const {
  auto it = rows_.find(id);
  return it == rows_.end() ? nullptr : it->second;
}

// Only the row of the last message can offer a retry, and only when the store allows one. The
// other rows are switched off in the same pass, so the offer moves on when a message is added. The
// empty test comes first because back() needs an element.
void ChatView::syncRetry() {
  const auto& messages = store_.messages();
  for (const auto& [id, row] : rows_) row->setRetryable(!messages.empty() && id == messages.back().id && store_.canRetry());
}

void ChatView::syncMessages() {
  const auto& messages = store_.messages();
  greeting_->setVisible(messages.empty());
  privacyNote_->setText(qs(services_.venue.privacyNote(webSearchEnabled_)));

  // Rows are kept by message id, so an unfolded strip stays unfolded across updates.
  std::map<Uuid, MessageRow*> kept;
  int position = 1;  // after the greeting
  for (const ChatMessage& message : messages) {
    MessageRow* row = nullptr;
    // A row found again moves from rows_ to kept. What is left in rows_ after the loop therefore
    // belongs to messages that are gone.
    if (auto it = rows_.find(message.id); it != rows_.end()) {
      row = it->second;
      rows_.erase(it);
      row->setMessage(message);
    } else {
      row = new MessageRow(message, services_.documentRoot, services_.actions);
      connect(row, &MessageRow::linkActivated, this, [this](const QString& link) {
        // Answers are outside input: only web and mail addresses are opened from them.
        const QUrl url(link);
        // QUrl lowercases the scheme, so capitals in a link do not matter. A link with no scheme
        // or with a file scheme does nothing.
        if (url.scheme() == "https" || url.scheme() == "http" || url.scheme() == "mailto") services_.actions.openURL(url);
      });
      connect(row, &MessageRow::retryRequested, this, [this] { store_.retry(); });
    }
    // indexOf gives -1 for a new row, so it is inserted; a row already in place is not touched. If
    // A goes from A, B, then B sits at 2 where 1 is wanted: it moves to 1, A slips to 2 and is
    // deleted below.
    if (rowsLayout_->indexOf(row) != position) {
      rowsLayout_->removeWidget(row);
      rowsLayout_->insertWidget(position, row);
    }
    ++position;
    kept.emplace(message.id, row);
  }
  // Deleting a widget also takes it out of its layout. It has to happen before rows_ is replaced,
  // since rows_ holds the last pointers to these rows.
  for (auto& [id, row] : rows_) delete row;
  rows_ = std::move(kept);
  syncRetry();

  auto key = chat_rules::followKey(messages);
  if (key != followed_) {
    // A view that starts without messages records its first key and does not scroll. Later changes
    // of the key scroll, as does the first key of a conversation that already has messages; a
    // cleared key is recorded and nothing moves.
    const bool first = !followed_.has_value() && scrollRequests_ == 0 && messages.empty();
    followed_ = std::move(key);
    if (followed_ && !first) scrollToNewest();
  }
}

void ChatView::scrollToNewest() {
  // Counted before the pending test, so requests that are merged into one scroll are counted too.
  // syncMessages reads the count to know whether a scroll was ever asked for.
  ++scrollRequests_;
  // After the layout has taken the new content: then the bottom is where the newest row ends.
  if (scrollPending_) return;
  // Several requests before the event loop runs again share one timer shot, and so one animation
  // to the final bottom.
  scrollPending_ = true;
  QTimer::singleShot(0, this, [this] {
    scrollPending_ = false;
    // The new rows must be laid out first, or the bottom is where the old content ended.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QScrollBar* bar = scroll_->verticalScrollBar();
    if (scrollAnimation_ == nullptr) {
      scrollAnimation_ = new QPropertyAnimation(bar, "value", this);
      scrollAnimation_->setDuration(150);
      scrollAnimation_->setEasingCurve(QEasingCurve::OutQuad);
    }
    // A scroll still under way is stopped and restarted from where the bar now stands, so the list
    // glides on to the new bottom without jumping back.
    scrollAnimation_->stop();
    scrollAnimation_->setStartValue(bar->value());
    scrollAnimation_->setEndValue(bar->maximum());
    scrollAnimation_->start();
  });
}

// Shows the store's blocker in one of two forms: progress has the spinner, a grey tint and no
// button; a problem has the warning sign, an amber tint and the button. Without a blocker the
// banner is hidden and its old contents are left as they are.
void ChatView::syncBanner() {
  const auto& blocker = store_.blocker();
  banner_->setVisible(blocker.has_value());
  if (!blocker) return;
  const bool progress = store_.blockerIsProgress();
  bannerText_->setText(qs(*blocker));
  bannerSpinner_->setVisible(progress);
  bannerIcon_->setVisible(!progress);
  retry_->setVisible(!progress);
  // The button carries the label of the model's action, if there is one. A click asks for the
  // action again, so it runs the one that is current at that moment.
  const auto action = services_.modelAction ? services_.modelAction() : std::nullopt;
  retry_->setText(action ? qs(action->label) : tr("Retry"));
  // The cast holds because buildBanner makes banner_ as a Tinted.
  static_cast<Tinted*>(banner_)->setTint(progress ? look::foreground(Hierarchy::quaternary, palette(), 0.6)
                                                  : QColor::fromRgbF(1.0f, 0.8f, 0.0f, 0.18f));
}

void ChatView::syncHeader() {
  const auto& messages = store_.messages();
  header_->setVisible(services_.monitor != nullptr || !messages.empty());
  // isVisibleTo(this) answers as if the view itself were shown. isVisible() would be false during
  // the constructor's first sync and would hide the divider with it.
  headerDivider_->setVisible(header_->isVisibleTo(this));
  shownSprite_ = chat_rules::headerSprite(messages, store_.isWorking(), flourish_->scene(), services_.venue);
  const bool animated = shownSprite_.mode == Mode::working || shownSprite_.mode == Mode::flourish;
  if (animated) headerSprite_->setScenes(shownSprite_.scenes, 3.0);
  headerSprite_->setVisible(animated);
  headerSprite_->setToolTip(animated ? qs(shownSprite_.tooltip) : QString());
  // The moving sprite and the still picture exclude each other; in a mode that is neither animated
  // nor resting, both are hidden.
  hero_->setVisible(shownSprite_.mode == Mode::resting);
}

void ChatView::syncComposer() {
  const bool working = store_.isWorking();
  stop_->setVisible(working);
  send_->setVisible(!working);
  // Attachments count as well as text, which is why draftAttachmentsChanged also leads here.
  send_->setEnabled(chat_rules::sendEnabled(store_.draft(), store_.draftAttachments().size()));
  newConversation_->setEnabled(store_.hasContent());
}

void ChatView::syncDraft() {
  const QString draft = qs(store_.draft());
  // setPlainText would reset the cursor and the undo history, so it is skipped when the field
  // already holds this text.
  if (composer_->toPlainText() == draft) return;
  composer_->setPlainText(draft);
  composer_->moveCursor(QTextCursor::End);
}

void ChatView::focusComposer() {
  composer_->setFocus(Qt::OtherFocusReason);
  composer_->moveCursor(QTextCursor::End);
}

void ChatView::showHistory() {
  // One history sheet at a time. It deletes itself on closing, so the finished handler clears
  // sheet_, which would otherwise dangle and block the next opening.
  if (sheet_ != nullptr) return;
  sheet_ = new ConversationsView(store_, services_.now, services_.prompts, this);
  sheet_->setAttribute(Qt::WA_DeleteOnClose);
  connect(sheet_, &QDialog::finished, this, [this] { sheet_ = nullptr; });
  sheet_->open();
}

// The web search setting may have changed while the view was hidden, so it is read again before
// the privacy note is written, and the blocker is looked up anew. The focus subscription is held
// from here until hideEvent.
void ChatView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (services_.webSearchEnabled) webSearchEnabled_ = services_.webSearchEnabled();
  privacyNote_->setText(qs(services_.venue.privacyNote(webSearchEnabled_)));
  store_.refreshBlocker();
  if (services_.bus != nullptr) {
    focusSubscription_ = services_.bus->subscribe(std::string(notifications::focusComposer), [this](const QVariantMap&) {
      // Queued, so the focus change runs from the view's own event loop and not inside the bus's
      // call. With this as context, a call still waiting is dropped if the view is destroyed.
      QMetaObject::invokeMethod(this, [this] { focusComposer(); }, Qt::QueuedConnection);
    });
  }
}

void ChatView::hideEvent(QHideEvent* event) {
  focusSubscription_.reset();
  QWidget::hideEvent(event);
}

}  // namespace halyard
