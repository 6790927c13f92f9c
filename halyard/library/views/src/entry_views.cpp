/*
 * Shows browser entries as a grid of tiles or a sortable table, with the same hover behaviour in
 * both. Each view creates an EntryViewSupport, which filters the viewport's events, tracks the
 * hovered row, times the hover card, and handles the context menu, opening and clicks on Ask. The
 * delegates paint and ask the support object whether a row is hovered or shows Ask, so setSupport
 * must follow its creation. Rows passed to the support object are browser rows; the table's are
 * sorted and need translating first. Both views grow to their content height and leave scrolling
 * to whatever contains them.
 */
#include "halyard/library/views/entry_views.h"

#include <algorithm>

#include <QContextMenuEvent>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMimeDatabase>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>

#include "halyard/library/document_browser/browser_items.h"
#include "halyard/library/views/symbols.h"

namespace halyard {

namespace {

constexpr const char* kAskTooltip = "Start a conversation about this document";

QString text(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// Goes from the specific to the general: the theme's icon for the exact MIME type, then for its
// generic family, then the plain file icon. The type is matched by extension, so file contents are
// not read for an icon.
QIcon fileIcon(const DocumentBrowserModel::Entry& entry) {
  const QFileInfo info(text(entry.url.string()));
  if (entry.isFolder) return QFileIconProvider().icon(QFileIconProvider::Folder);
  const QMimeType mime = QMimeDatabase().mimeTypeForFile(info, QMimeDatabase::MatchExtension);
  if (QIcon::hasThemeIcon(mime.iconName())) return QIcon::fromTheme(mime.iconName());
  if (QIcon::hasThemeIcon(mime.genericIconName())) return QIcon::fromTheme(mime.genericIconName());
  return QFileIconProvider().icon(QFileIconProvider::File);
}

// An item with an empty title stands for a separator. The caller owns the menu and must keep it
// alive while it is open.
std::unique_ptr<QMenu> entryMenu(DocumentBrowserModel& model, const DocumentBrowserModel::Entry& entry,
                                 QWidget* parent) {
  auto menu = std::make_unique<QMenu>(parent);
  for (const MenuItem& item : browserContextItems(entry)) {
    if (item.title.empty()) {
      menu->addSeparator();
      continue;
    }
    QAction* action = menu->addAction(text(item.title));
    action->setEnabled(item.enabled);
    // The entry is captured by value because the listing may be replaced while the menu is open.
    // With the model as context object, the connection ends if the model is destroyed.
    QObject::connect(action, &QAction::triggered, &model,
                     [&model, entry, kind = item.action] { perform(model, entry, kind); });
  }
  return menu;
}

// -- EntryViewSupport -----------------------------------------------------------------------

EntryViewSupport::EntryViewSupport(QAbstractItemView& view, EntryTableModel& entries,
                                   DocumentBrowserModel& model, ThumbnailStore& thumbnails,
                                   MainExecutor& main, bool cardBelow,
                                   std::function<QRect(const QModelIndex&)> askRect)
    : view_(view),
      entries_(entries),
      model_(model),
      thumbnails_(thumbnails),
      cardBelow_(cardBelow),
      askRect_(std::move(askRect)),
      delay_(main, [this](bool show) { showCard(show); }) {
  // Without tracking, move events would arrive only while a button is held, and hovering would go
  // unnoticed.
  view_.setMouseTracking(true);
  // Mouse and tooltip events of an item view are delivered to its viewport, not to the view
  // itself.
  view_.viewport()->installEventFilter(this);
  view_.setContextMenuPolicy(Qt::CustomContextMenu);
  connect(&view_, &QAbstractItemView::customContextMenuRequested, this, [this](const QPoint& at) {
    const DocumentBrowserModel::Entry* entry = entryAt(view_.indexAt(at));
    if (!entry) return;
    auto menu = entryMenu(model_, *entry, &view_);
    // Blocks until the menu closes, so the local menu outlives its use. The entry pointer is not
    // touched after this.
    menu->exec(view_.viewport()->mapToGlobal(at));
  });
  // Double-click, or Return on the current item.
  connect(&view_, &QAbstractItemView::activated, this, [this](const QModelIndex& index) { activate(index); });
  // A new listing replaces the rows: what was under the pointer is gone.
  connect(&entries_, &QAbstractItemModel::modelReset, this, [this] { hover({}); });
}

// Translates an index of either view into the browser's row. If sorting puts browser entry 7 on
// the table's first line, index.row() is 0 but this returns 7. An invalid index gives -1, which
// entryAt turns into null.
int EntryViewSupport::sourceRow(const QModelIndex& index) const {
  if (!index.isValid()) return -1;
  return index.data(EntryTableModel::entryIndexRole).toInt();
}

const DocumentBrowserModel::Entry* EntryViewSupport::entryAt(const QModelIndex& index) const {
  return index.isValid() ? entries_.entryAt(sourceRow(index)) : nullptr;
}

// Takes a browser row, not a view row. Ask is offered only on the hovered row, and only for an
// indexed document, not a folder.
bool EntryViewSupport::showsAsk(int row) const {
  const DocumentBrowserModel::Entry* entry = entries_.entryAt(row);
  return row == hoveredRow_ && entry && !entry->isFolder && entry->indexed;
}

// Movement within one row, even across table columns, returns early; otherwise each mouse move
// would restart the delay and the card would not appear until the pointer rested. A folder counts
// as hovered but not eligible, so it gets the highlight and no card.
void EntryViewSupport::hover(const QModelIndex& index) {
  const int row = sourceRow(index);
  if (row == hoveredRow_) return;
  hoveredRow_ = row;
  hoveredIndex_ = index;
  const DocumentBrowserModel::Entry* entry = entryAt(index);
  delay_.setHovering(entry != nullptr, entry && !entry->isFolder);
  view_.viewport()->update();
}

// Called by the delay, possibly some time after the hover began, so the entry is looked up again
// and nothing is shown if it has gone. Showing for another row replaces the earlier card.
void EntryViewSupport::showCard(bool show) {
  if (!show) {
    card_.reset();
    return;
  }
  const DocumentBrowserModel::Entry* entry = entries_.entryAt(hoveredRow_);
  if (!entry || !hoveredIndex_.isValid()) return;
  card_ = std::make_unique<DocumentHoverCard>(*entry, thumbnails_.cached(entry->url), thumbnails_);
  QRect anchor = view_.visualRect(hoveredIndex_);
  // visualRect is in viewport coordinates, but the card is placed on the screen.
  anchor.moveTopLeft(view_.viewport()->mapToGlobal(anchor.topLeft()));
  if (cardBelow_) {
    card_->popUpBelow(anchor);
  } else {
    card_->popUpBeside(anchor);
  }
}

void EntryViewSupport::activate(const QModelIndex& index) {
  if (const DocumentBrowserModel::Entry* entry = entryAt(index)) model_.openEntry(*entry);
}

// Returning true keeps an event from the view. That happens for a release on Ask and for a tooltip
// suppressed by the card; moves, leaves and other releases go on, so normal selection still works.
bool EntryViewSupport::eventFilter(QObject* watched, QEvent* event) {
  if (watched != view_.viewport()) return false;
  switch (event->type()) {
    case QEvent::MouseMove:
      hover(view_.indexAt(static_cast<QMouseEvent*>(event)->position().toPoint()));
      break;
    case QEvent::Leave:
      hover({});
      break;
    case QEvent::MouseButtonRelease: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      const QModelIndex index = view_.indexAt(mouse->position().toPoint());
      if (mouse->button() == Qt::LeftButton && index.isValid() && showsAsk(sourceRow(index)) &&
          askRect_(index).contains(mouse->position().toPoint())) {
        // showsAsk has already found an entry for this row, so the pointer is not null here.
        model_.askAbout(*entryAt(index));
        return true;
      }
      break;
    }
    case QEvent::ToolTip: {
      const QModelIndex index = view_.indexAt(static_cast<QHelpEvent*>(event)->pos());
      const bool overAsk = index.isValid() && showsAsk(sourceRow(index)) &&
                           askRect_(index).contains(static_cast<QHelpEvent*>(event)->pos());
      // The card says all a tooltip would, and a tooltip would cover it.
      if (card_ && !overAsk) {
        event->ignore();
        return true;
      }
      // One viewport serves all items, so its tooltip is set afresh for the item under the pointer
      // before the event goes on, and emptied where neither text applies.
      if (overAsk) {
        view_.viewport()->setToolTip(kAskTooltip);
      } else if (const auto* entry = entryAt(index); entry && TileDelegate::showsBadge(*entry)) {
        view_.viewport()->setToolTip("Indexed — the assistant can answer about this");
      } else {
        view_.viewport()->setToolTip({});
      }
      break;
    }
    default:
      break;
  }
  return false;
}

// -- Tiles ----------------------------------------------------------------------------------

TileDelegate::TileDelegate(EntryTableModel& entries, ThumbnailStore& thumbnails, QObject* parent)
    : QStyledItemDelegate(parent), entries_(entries), thumbnails_(thumbnails) {}

// Painting and click testing share this rectangle, so they cannot drift apart. QRect's bottom() is
// the last row inside: a tile 200 high at top 0 has bottom 199, and the button covers rows 175 to
// 192.
QRect TileDelegate::askRect(const QRect& tile) const {
  const int height = 18;
  return QRect(tile.left() + 6, tile.bottom() - 6 - height, tile.width() - 12, height);
}

// Gives one line if the name fits, otherwise two. If "annual-re" is the longest start of
// "annual-report.pdf" that fits, the last break is after the hyphen and the lines are "annual-"
// and "report.pdf". A second line that is too long is shortened in the middle, which keeps the
// file extension in sight.
QStringList TileDelegate::nameLines(const QString& name, const QFontMetrics& metrics, int width) {
  if (metrics.horizontalAdvance(name) <= width) return {name};
  // The longest start that fits, and the longest that fits ending at a break.
  qsizetype fits = 0;
  qsizetype atBreak = 0;
  for (qsizetype end = 1; end <= name.size(); ++end) {
    if (metrics.horizontalAdvance(name.left(end)) > width) break;
    fits = end;
    const QChar last = name[end - 1];
    if (last == ' ' || last == '-' || last == '_' || last == '.') atBreak = end;
  }
  // Without a break the cut falls wherever the width runs out. At least one character is taken, so
  // the first line is not empty even when the width is too small for any.
  const qsizetype cut = atBreak > 0 ? atBreak : std::max<qsizetype>(fits, 1);
  const QString first = name.left(cut).trimmed();
  const QString rest = name.mid(cut).trimmed();
  if (rest.isEmpty()) return {first};
  return {first, metrics.elidedText(rest, Qt::ElideMiddle, width)};
}

// Adds up what paint lays out from top to bottom: margin, picture, gap, two caption lines, gap,
// button, margin. With a line spacing of 16 that is kPicture plus 70. Two lines are reserved even
// for short names, because the view assumes uniform sizes. A change to the spacing in paint or
// askRect has to be made here too.
QSize TileDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  const int line = option.fontMetrics.lineSpacing();
  return {tileWidth_, 6 + kPicture + 4 + 2 * line + 4 + 18 + 6};
}

void TileDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                         const QModelIndex& index) const {
  const DocumentBrowserModel::Entry* entry = entries_.entryAt(index.row());
  if (!entry) return;
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  const QRect tile = option.rect;
  // The grid uses the entry model directly, without a proxy, so index.row() is already the
  // browser's row.
  const bool hovering = support_ && support_->hoveredRow() == index.row();
  if (hovering) {
    QColor fill = option.palette.color(QPalette::Text);
    fill.setAlphaF(0.06f);
    QPainterPath path;
    path.addRoundedRect(QRectF(tile).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    painter->fillPath(path, fill);
  }

  const QRect picture(tile.center().x() - kPicture / 2, tile.top() + 6, kPicture, kPicture);
  // Requested while painting, so only tiles that are drawn ask for a picture. With no image, or a
  // null one, the file icon is drawn instead; the grid repaints when the store signals ready.
  const std::optional<QImage> thumbnail = entry->isFolder ? std::nullopt : thumbnails_.request(entry->url);
  if (thumbnail && !thumbnail->isNull()) {
    // Fits the picture into the square without distorting it: a 400 by 200 image takes the full
    // width and half the height, centred.
    const QSize fitted = thumbnail->size().scaled(picture.size(), Qt::KeepAspectRatio);
    const QRect target(picture.center().x() - fitted.width() / 2, picture.center().y() - fitted.height() / 2,
                       fitted.width(), fitted.height());
    // The shadow is the same shape one pixel lower. It is painted before the clip is set, or its
    // lower edge would be cut off.
    painter->setPen(Qt::NoPen);
    painter->setBrush(QColor(0, 0, 0, 84));
    painter->drawRoundedRect(QRectF(target).translated(0, 1), 4, 4);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(target), 4, 4);
    painter->setClipPath(clip);
    painter->drawImage(target, *thumbnail);
    // The badge and caption lie partly or wholly outside the picture and would be lost if the clip
    // stayed on.
    painter->setClipping(false);
  } else {
    fileIcon(*entry).paint(painter, picture);
  }
  if (showsBadge(*entry)) {
    const QRect badge(picture.right() - 14, picture.top() - 2, 16, 16);
    painter->setPen(Qt::NoPen);
    painter->setBrush(option.palette.color(QPalette::Window));
    // A disc one pixel larger in the window colour forms a ring that sets the badge off from the
    // picture.
    painter->drawEllipse(badge.adjusted(-1, -1, 1, 1));
    symbolIcon("checkmark.circle.fill").paint(painter, badge);
  }

  QFont caption = option.font;
  caption.setPointSizeF(caption.pointSizeF() * 0.9);
  painter->setFont(caption);
  painter->setPen(option.palette.color(QPalette::Text));
  // Measured with the smaller caption font, the one drawn with, so line breaks match what appears.
  const QFontMetrics metrics(caption);
  const QRect nameRect(tile.left() + 6, picture.bottom() + 4, tile.width() - 12, 2 * metrics.lineSpacing());
  const QStringList lines = nameLines(text(entry->name), metrics, nameRect.width());
  for (int i = 0; i < lines.size(); ++i) {
    const QRect lineRect(nameRect.left(), nameRect.top() + i * metrics.lineSpacing(), nameRect.width(),
                         metrics.lineSpacing());
    painter->drawText(lineRect, Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine, lines[i]);
  }

  // The Ask button keeps its place in every tile, so tiles do not change height; it is drawn
  // only where it can be used.
  if (support_ && support_->showsAsk(index.row())) {
    const QRect ask = askRect(tile);
    const QString label = QStringLiteral("Ask");
    // Icon, gap and label are centred as one group. A label 22 wide makes 40 in all, so the icon
    // starts 20 left of the centre.
    const int width = 14 + 4 + metrics.horizontalAdvance(label);
    const QRect icon(ask.center().x() - width / 2, ask.center().y() - 7, 14, 14);
    symbolIcon("bubble.left.and.text.bubble.right").paint(painter, icon);
    painter->setPen(option.palette.color(QPalette::Link));
    painter->drawText(QRect(icon.right() + 4, ask.top(), width, ask.height()),
                      Qt::AlignVCenter | Qt::AlignLeft, label);
  }
  painter->restore();
}

DocumentGridView::DocumentGridView(EntryTableModel& entries, DocumentBrowserModel& model,
                                   ThumbnailStore& thumbnails, MainExecutor& main, QWidget* parent)
    : QListView(parent), delegate_(new TileDelegate(entries, thumbnails, this)) {
  setObjectName("documentGrid");
  setViewMode(QListView::IconMode);
  setResizeMode(QListView::Adjust);
  setMovement(QListView::Static);
  setUniformItemSizes(true);
  setSpacing(TileDelegate::kSpacing / 2);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFrameShape(QFrame::NoFrame);
  setModel(&entries);
  setItemDelegate(delegate_);
  support_ = std::make_unique<EntryViewSupport>(
      *this, entries, model, thumbnails, main, true,
      [this](const QModelIndex& index) { return delegate_->askRect(visualRect(index)); });
  delegate_->setSupport(support_.get());
  // The signal's arguments are dropped and the whole viewport is repainted, whichever picture
  // arrived.
  connect(&thumbnails, &ThumbnailStore::ready, viewport(), qOverload<>(&QWidget::update));
  fitColumns();
}

void DocumentGridView::resizeEvent(QResizeEvent* event) {
  QListView::resizeEvent(event);
  fitColumns();
}

// Raising the minimum height to the content's makes the surrounding page scroll instead of this
// view. Setting it only when it differs stops the resize it causes from coming back here without
// end.
void DocumentGridView::updateGeometries() {
  QListView::updateGeometries();
  if (const int height = std::max(0, contentHeight()); height != minimumHeight()) setMinimumHeight(height);
}

// Adaptive columns: as many as fit at the narrowest tile width, sharing the spare room up to
// the widest.
void DocumentGridView::fitColumns() {
  const int room = viewport()->width() - 2 * 10;
  const int step = TileDelegate::kMinWidth + TileDelegate::kSpacing;
  // A row of n tiles has only n - 1 gaps, so one spacing is added to the room before dividing.
  // With a minimum of 100, a spacing of 10 and a room of 350, 360 / 110 gives 3 columns, each 360
  // / 3 - 10 = 110 wide. A room too narrow for one tile still gives one column at the minimum
  // width.
  const int columns = std::max(1, (room + TileDelegate::kSpacing) / step);
  const int width = std::clamp((room + TileDelegate::kSpacing) / columns - TileDelegate::kSpacing,
                               TileDelegate::kMinWidth, TileDelegate::kMaxWidth);
  delegate_->setTileWidth(width);
  // The size hint has just changed with the tile width, and the view would otherwise keep its old
  // layout.
  doItemsLayout();
}

// -- Table ----------------------------------------------------------------------------------

NameCellDelegate::NameCellDelegate(EntryTableModel& entries, QSortFilterProxyModel& proxy, QObject* parent)
    : QStyledItemDelegate(parent), entries_(entries), proxy_(proxy) {}

// A strip 22 wide at the right end of the name cell, used for both painting and click testing.
QRect NameCellDelegate::askRect(const QRect& cell) {
  return QRect(cell.right() - 24, cell.top(), 22, cell.height());
}

void NameCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
  // The table is sorted through the proxy, so index.row() would fetch the wrong entry.
  const int row = index.data(EntryTableModel::entryIndexRole).toInt();
  const DocumentBrowserModel::Entry* entry = entries_.entryAt(row);
  if (!entry) return;
  QStyleOptionViewItem plain = option;
  initStyleOption(&plain, index);
  // With text and icon removed, the style draws only the cell's background, such as selection and
  // alternating colours. The icon, name and button are painted over it below.
  plain.text.clear();
  plain.icon = {};
  option.widget->style()->drawControl(QStyle::CE_ItemViewItem, &plain, painter, option.widget);
  painter->save();
  const QRect cell = option.rect;
  const bool ask = support_ && support_->showsAsk(row);
  const QRect icon(cell.left() + 4, cell.center().y() - 9, 18, 18);
  fileIcon(*entry).paint(painter, icon);
  // The name gives way to the button while Ask shows, so a long name may be shortened further on
  // hover.
  const int right = ask ? askRect(cell).left() - 6 : cell.right() - 4;
  const QRect nameRect(icon.right() + 6, cell.top(), right - icon.right() - 6, cell.height());
  painter->setPen(option.state & QStyle::State_Selected ? option.palette.color(QPalette::HighlightedText)
                                                        : option.palette.color(QPalette::Text));
  painter->drawText(nameRect, Qt::AlignVCenter | Qt::AlignLeft,
                    option.fontMetrics.elidedText(text(entry->name), Qt::ElideMiddle, nameRect.width()));
  if (ask) {
    const QRect button = askRect(cell);
    symbolIcon("bubble.left.and.text.bubble.right")
        .paint(painter, QRect(button.center().x() - 8, button.center().y() - 8, 16, 16));
  }
  painter->restore();
}

DocumentTableView::DocumentTableView(EntryTableModel& entries, DocumentBrowserModel& model,
                                     ThumbnailStore& thumbnails, MainExecutor& main, QWidget* parent)
    : QTableView(parent), proxy_(new EntrySortProxy(this)) {
  setObjectName("documentTable");
  proxy_->setSourceModel(&entries);
  // Must come before the header calls below: the sections they configure exist only once a model
  // is set.
  setModel(proxy_);
  nameDelegate_ = new NameCellDelegate(entries, *proxy_, this);
  setItemDelegateForColumn(EntryTableModel::name, nameDelegate_);
  setSortingEnabled(true);
  sortByColumn(EntryTableModel::name, Qt::AscendingOrder);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setShowGrid(false);
  setAlternatingRowColors(true);
  setWordWrap(false);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  verticalHeader()->hide();
  verticalHeader()->setDefaultSectionSize(24);
  QHeaderView* header = horizontalHeader();
  header->setSectionResizeMode(EntryTableModel::name, QHeaderView::Stretch);
  header->setSectionResizeMode(EntryTableModel::size, QHeaderView::Interactive);
  header->setSectionResizeMode(EntryTableModel::modified, QHeaderView::Interactive);
  header->setSectionResizeMode(EntryTableModel::inLibrary, QHeaderView::Interactive);
  header->resizeSection(EntryTableModel::size, 70);
  header->resizeSection(EntryTableModel::modified, 150);
  header->resizeSection(EntryTableModel::inLibrary, 120);
  // The pointer may be over any column, but the button is in the name cell, so its rectangle is
  // taken from the name column of the same row.
  support_ = std::make_unique<EntryViewSupport>(
      *this, entries, model, thumbnails, main, false, [this](const QModelIndex& index) {
        return NameCellDelegate::askRect(visualRect(index.siblingAtColumn(EntryTableModel::name)));
      });
  nameDelegate_->setSupport(support_.get());
}

// For example, a header of 26, ten rows of 24 and a frame of 1 give 26 + 240 + 2 = 268. isHidden
// is used because it is false for a header merely not on screen yet.
int DocumentTableView::contentHeight() const {
  const int header = horizontalHeader()->isHidden() ? 0 : horizontalHeader()->sizeHint().height();
  return header + verticalHeader()->length() + 2 * frameWidth();
}

void DocumentTableView::updateGeometries() {
  QTableView::updateGeometries();
  if (const int height = std::max(0, contentHeight()); height != minimumHeight()) setMinimumHeight(height);
}

// Read through the proxy, so the names come in the order displayed.
QStringList DocumentTableView::names() const {
  QStringList out;
  for (int row = 0; row < proxy_->rowCount(); ++row)
    out << proxy_->index(row, EntryTableModel::name).data().toString();
  return out;
}

}  // namespace halyard
