/*
 * Builds the floating card for one entry (picture, name, facts, path) and places it next to an
 * anchor rectangle on the screen. The picture is the one handed in, or comes from the thumbnail
 * store, at once or later through its ready() signal. The popUp methods fix the card's size first,
 * let placement() choose a spot within the free screen area, and only then show it.
 */
#include "halyard/library/views/document_hover_card.h"

#include <algorithm>

#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

#include "halyard/library/document_browser/browser_items.h"

namespace halyard {

DocumentHoverCard::DocumentHoverCard(DocumentBrowserModel::Entry entry, std::optional<QImage> thumbnail,
                                     ThumbnailStore& thumbnails, QWidget* parent)
    // The card never takes the pointer: one raised over the tile under it would make the tile
    // lose the pointer and drop the card, again and again.
    : QFrame(parent, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowTransparentForInput), entry_(std::move(entry)) {
  setObjectName("documentHoverCard");
  setFrameShape(QFrame::StyledPanel);
  // Showing the card must not take the keyboard focus from the view under the pointer.
  setAttribute(Qt::WA_ShowWithoutActivating);
  setFixedWidth(kWidth);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 12, 12, 12);
  layout->setSpacing(8);

  picture_ = new QLabel(this);
  picture_->setAlignment(Qt::AlignCenter);
  // Hidden until setPicture() runs; hasPicture() relies on this flag.
  picture_->hide();
  layout->addWidget(picture_);

  auto* name = new QLabel(QString::fromStdString(entry_.name), this);
  QFont headline = name->font();
  headline.setBold(true);
  name->setFont(headline);
  name->setWordWrap(true);
  // Room for two lines of the name; with a line spacing of 17 that is 36 pixels, and further lines
  // are cut off.
  name->setMaximumHeight(name->fontMetrics().lineSpacing() * 2 + 2);
  layout->addWidget(name);

  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(3);
  int row = 0;
  for (const CardFact& fact : hoverCardFacts(entry_)) {
    auto* label = new QLabel(QString::fromStdString(fact.label), this);
    label->setForegroundRole(QPalette::PlaceholderText);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto* value = new QLabel(QString::fromStdString(fact.value), this);
    grid->addWidget(label, row, 0);
    grid->addWidget(value, row, 1);
    // Labels and values alternate in facts_, two strings per fact.
    facts_ << label->text() << value->text();
    ++row;
  }
  grid->setColumnStretch(1, 1);
  layout->addLayout(grid);

  auto* location = new QLabel(this);
  QFont small = location->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  location->setFont(small);
  location->setForegroundRole(QPalette::PlaceholderText);
  // The width inside the left and right margins of 12 each.
  const int room = kWidth - 24;
  location->setText(
      location->fontMetrics().elidedText(QString::fromStdString(entry_.relPath), Qt::ElideMiddle, room));
  layout->addWidget(location);

  if (thumbnail) {
    setPicture(*thumbnail);
  } else if (!entry_.isFolder) {
    if (auto ready = thumbnails.request(entry_.url)) {
      setPicture(*ready);
    } else {
      // The store reports each finished file to all listeners, hence the test on the path. If no
      // picture could be made, cached() gives none and the label stays hidden. With the card as
      // context object, the connection ends when the card is destroyed.
      const QString wanted = QString::fromStdString(entry_.url.string());
      connect(&thumbnails, &ThumbnailStore::ready, this, [this, &thumbnails, wanted](const QString& path) {
        if (path != wanted) return;
        if (auto image = thumbnails.cached(entry_.url)) setPicture(*image);
      });
    }
  }
}

bool DocumentHoverCard::hasPicture() const { return !picture_->isHidden(); }

QStringList DocumentHoverCard::factTexts() const { return facts_; }

// Scales in device pixels so the picture stays sharp: at ratio 2 the box is 440 by 320, an 800 by
// 800 image becomes 320 by 320, and it shows as 160 by 160. Smaller images are enlarged to the box
// too.
void DocumentHoverCard::setPicture(const QImage& image) {
  const QImage fitted =
      image.scaled(QSize(220, 160) * devicePixelRatioF(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
  QPixmap pixmap = QPixmap::fromImage(fitted);
  pixmap.setDevicePixelRatio(devicePixelRatioF());
  picture_->setPixmap(pixmap);
  picture_->show();
  adjustSize();
}

// Flips to the other side only if the card overflows and fits there; otherwise it is pushed back
// onto the screen and may cover the anchor. Below an anchor with top 900 and bottom 999, a card
// 300 high would start at 1003 and end past 1080 on a 1080-pixel screen, so it moves up to 900 - 4
// - 300 = 596. QRect's right() and bottom() are one less than the true edge, hence the + 1.
QPoint DocumentHoverCard::placement(const QRect& anchor, const QSize& size, const QRect& screen, bool below) {
  constexpr int gap = 4;
  QPoint at;
  if (below) {
    at = {anchor.center().x() - size.width() / 2, anchor.bottom() + gap};
    if (at.y() + size.height() > screen.bottom() + 1 && anchor.top() - gap - size.height() >= screen.top())
      at.setY(anchor.top() - gap - size.height());
  } else {
    at = {anchor.right() + gap, anchor.center().y() - size.height() / 2};
    if (at.x() + size.width() > screen.right() + 1 && anchor.left() - gap - size.width() >= screen.left())
      at.setX(anchor.left() - gap - size.width());
  }
  // A card larger than the screen keeps its top-left corner on it.
  at.setX(std::max(screen.left(), std::min(at.x(), screen.right() + 1 - size.width())));
  at.setY(std::max(screen.top(), std::min(at.y(), screen.bottom() + 1 - size.height())));
  return at;
}

namespace {

// An anchor centred on no screen falls back to the primary one; with no screen at all, a huge area
// starting at the anchor lets the card fit.
QRect freeArea(const QRect& anchor) {
  QScreen* screen = QGuiApplication::screenAt(anchor.center());
  if (!screen) screen = QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect(anchor.topLeft(), QSize(1 << 20, 1 << 20));
}

}  // namespace

// The order matters: placement() needs the final size, and moving before show() keeps the card
// from appearing elsewhere first. The anchor is in global coordinates.
void DocumentHoverCard::popUpBelow(const QRect& anchor) {
  adjustSize();
  move(placement(anchor, size(), freeArea(anchor), true));
  show();
}

void DocumentHoverCard::popUpBeside(const QRect& anchor) {
  adjustSize();
  move(placement(anchor, size(), freeArea(anchor), false));
  show();
}

}  // namespace halyard
