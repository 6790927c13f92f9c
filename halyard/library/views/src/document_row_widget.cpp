/*
 * Shows one recently indexed document as a row with icon, name, path, an optional time and buttons
 * to ask about it or reveal it. Entering or leaving the row changes the button opacity at once and
 * tells delay_, which later calls showCard() to open or close the hover card. Clicks, buttons and
 * menu entries are passed to document_, with the desktop, bus and document root taken from the
 * browser model.
 */
#include "halyard/library/views/document_row_widget.h"

#include <QContextMenuEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include "halyard/library/views/symbols.h"

namespace halyard {

namespace {

// The buttons are dimmed, not hidden, so they keep their place in the layout and can still be
// clicked.
constexpr double kRestingOpacity = 0.35;

QString text(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// Whether the file is present is read once here for the icon and the reveal button, while
// setHovering() asks again each time. The delay's callback captures this, which is fine before the
// body has run, as it is called only after a later hover.
DocumentRowWidget::DocumentRowWidget(IndexStatus::Item item, DocumentBrowserModel& browser,
                                     ThumbnailStore& thumbnails, MainExecutor& main,
                                     const std::string& modifiedText, QWidget* parent)
    : QWidget(parent),
      document_(std::move(item)),
      browser_(browser),
      thumbnails_(thumbnails),
      delay_(main, [this](bool show) { showCard(show); }) {
  setObjectName("recentDocumentRow");
  setAttribute(Qt::WA_Hover);
  const bool present = document_.isPresent();
  setToolTip(text(document_.tooltip()));

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 2, 0, 2);
  row->setSpacing(8);
  auto* icon = new QLabel(this);
  icon->setPixmap(symbolIcon(document_.symbol()).pixmap(16, 16, present ? QIcon::Normal : QIcon::Disabled));
  row->addWidget(icon);

  auto* names = new QVBoxLayout;
  names->setSpacing(1);
  auto* name = new QLabel(text(document_.item().name), this);
  auto* path = new QLabel(text(document_.item().path), this);
  QFont small = path->font();
  small.setPointSizeF(small.pointSizeF() * 0.8);
  path->setFont(small);
  path->setForegroundRole(QPalette::PlaceholderText);
  names->addWidget(name);
  names->addWidget(path);
  row->addLayout(names, 1);

  if (!modifiedText.empty()) {
    auto* when = new QLabel(text(modifiedText), this);
    QFont caption = when->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.9);
    when->setFont(caption);
    when->setForegroundRole(QPalette::PlaceholderText);
    row->addWidget(when);
  }

  // The Ask button is there even for a missing file, unlike the reveal button. The tool button
  // handles its own mouse events, so clicking it does not also open the document through
  // mouseReleaseEvent().
  ask_ = new QToolButton(this);
  ask_->setObjectName("askButton");
  ask_->setIcon(symbolIcon("bubble.left.and.text.bubble.right"));
  ask_->setToolTip("Start a conversation about this document");
  ask_->setAutoRaise(true);
  askOpacity_ = new QGraphicsOpacityEffect(ask_);
  askOpacity_->setOpacity(kRestingOpacity);
  // The widget takes ownership of its effect; askOpacity_ is only a pointer for changing it.
  ask_->setGraphicsEffect(askOpacity_);
  connect(ask_, &QToolButton::clicked, this, [this] { document_.askAbout(browser_.bus()); });
  row->addWidget(ask_);

  if (present) {
    reveal_ = new QToolButton(this);
    reveal_->setObjectName("revealButton");
    reveal_->setIcon(symbolIcon("folder"));
    reveal_->setToolTip("Show the enclosing folder in the file manager");
    reveal_->setAutoRaise(true);
    revealOpacity_ = new QGraphicsOpacityEffect(reveal_);
    revealOpacity_->setOpacity(kRestingOpacity);
    reveal_->setGraphicsEffect(revealOpacity_);
    connect(reveal_, &QToolButton::clicked, this,
            [this] { document_.reveal(browser_.desktop(), browser_.documentRoot()); });
    row->addWidget(reveal_);
  }

  // Loaded when the row is shown, so that a card can show the picture at once.
  if (document_.item().fileURL) thumbnails_.request(*document_.item().fileURL);
}

// Reads the Ask button, which each row has; setHovering() gives both buttons the same value.
double DocumentRowWidget::buttonOpacity() const { return askOpacity_->opacity(); }

// The buttons react immediately, the card only after the pointer has rested for 500 ms. A missing
// file is passed as not eligible, so its row brightens but gets no card.
void DocumentRowWidget::setHovering(bool hovering) {
  // revealOpacity_ is null on a row without the reveal button.
  for (QGraphicsOpacityEffect* effect : {askOpacity_, revealOpacity_})
    if (effect) effect->setOpacity(hovering ? 1.0 : kRestingOpacity);
  delay_.setHovering(hovering, document_.isPresent());
}

// Uses cached() because the constructor has already asked for the thumbnail; if it is not ready,
// the card asks the store itself and waits for it.
void DocumentRowWidget::showCard(bool show) {
  if (!show) {
    card_.reset();
    return;
  }
  const auto entry = document_.hoverEntry();
  if (!entry) return;
  card_ = std::make_unique<DocumentHoverCard>(*entry, thumbnails_.cached(entry->url), thumbnails_);
  // The card is a window of its own, so the row's rectangle is turned into screen coordinates.
  card_->popUpBeside(QRect(mapToGlobal(QPoint(0, 0)), size()));
}

bool DocumentRowWidget::event(QEvent* event) {
  // While the card shows, the row's tooltip would only cover it.
  if (event->type() == QEvent::ToolTip && card_) {
    // Returning here skips QWidget::event(), which is what would show the tooltip.
    event->ignore();
    return true;
  }
  return QWidget::event(event);
}

// Moving on to a child button sends the row no leave event, so the hover state holds across the
// whole row.
void DocumentRowWidget::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  setHovering(true);
}

void DocumentRowWidget::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  setHovering(false);
}

void DocumentRowWidget::mouseReleaseEvent(QMouseEvent* event) {
  // Qt sends the release to where the press began, even if the pointer has since moved off; the
  // rectangle test lets a press be abandoned by dragging away.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
    document_.open(browser_.desktop(), browser_.documentRoot());
  QWidget::mouseReleaseEvent(event);
}

// Builds a new menu on each call, owned by the caller. An item with an empty title stands for a
// separator.
std::unique_ptr<QMenu> DocumentRowWidget::contextMenu() {
  auto menu = std::make_unique<QMenu>(this);
  for (const MenuItem& item : document_.contextItems()) {
    if (item.title.empty()) {
      menu->addSeparator();
      continue;
    }
    QAction* action = menu->addAction(text(item.title));
    action->setEnabled(item.enabled);
    // The action is captured by value because item is a reference that ends with the loop turn,
    // long before the entry is chosen.
    connect(action, &QAction::triggered, this, [this, kind = item.action] {
      document_.perform(kind, browser_.desktop(), browser_.bus(), browser_.documentRoot());
    });
  }
  return menu;
}

void DocumentRowWidget::contextMenuEvent(QContextMenuEvent* event) {
  // exec() blocks until the menu closes, and the temporary pointer lives until the end of this
  // statement, so the menu outlasts the chosen action and is then deleted.
  contextMenu()->exec(event->globalPos());
}

}  // namespace halyard
