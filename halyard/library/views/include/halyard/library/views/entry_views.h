#pragma once
// The two ways the browser shows a folder: DocumentGridView, a grid of tiles (picture, index
// badge, name, an Ask button for indexed files under the pointer), and DocumentTableView, a
// sortable table whose name cell offers the same Ask button. Both open a hover card after the
// pointer rests on a file for half a second, open an item on double-click or Return, and offer
// the entry's context menu; every action goes through the DocumentBrowserModel.

#include <QListView>
#include <QMenu>
#include <QStyledItemDelegate>
#include <QTableView>
#include <functional>
#include <memory>
#include <optional>

#include "halyard/base/foundation/main_executor.h"
#include "halyard/library/document_browser/document_browser_model.h"
#include "halyard/library/views/document_hover_card.h"
#include "halyard/library/views/entry_table_model.h"
#include "halyard/library/views/hover_delay.h"
#include "halyard/library/views/thumbnail_store.h"

namespace halyard {

// The system's icon for the item at the entry's path.
QIcon fileIcon(const DocumentBrowserModel::Entry& entry);

// The entry's context menu; the actions run through the model.
std::unique_ptr<QMenu> entryMenu(DocumentBrowserModel& model, const DocumentBrowserModel::Entry& entry,
                                 QWidget* parent = nullptr);

// What both views share: the hovered row, its card and its Ask button, the menu and opening.
class EntryViewSupport final : public QObject {
  Q_OBJECT

 public:
  // `askRect` gives where the Ask button of a row is drawn, in viewport coordinates.
  EntryViewSupport(QAbstractItemView& view, EntryTableModel& entries, DocumentBrowserModel& model,
                   ThumbnailStore& thumbnails, MainExecutor& main, bool cardBelow,
                   std::function<QRect(const QModelIndex&)> askRect);

  // The source row under the pointer, -1 when none.
  int hoveredRow() const { return hoveredRow_; }
  DocumentHoverCard* card() const { return card_.get(); }
  // The Ask button is drawn (fully opaque) for this row.
  bool showsAsk(int sourceRow) const;
  // Forgets the row under the pointer and its card: the tab scrolled, so the card would float
  // beside whatever moved under it.
  void dismiss() { hover({}); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  int sourceRow(const QModelIndex& index) const;
  const DocumentBrowserModel::Entry* entryAt(const QModelIndex& index) const;
  void hover(const QModelIndex& index);
  void showCard(bool show);
  void activate(const QModelIndex& index);

  QAbstractItemView& view_;
  EntryTableModel& entries_;
  DocumentBrowserModel& model_;
  ThumbnailStore& thumbnails_;
  bool cardBelow_;
  std::function<QRect(const QModelIndex&)> askRect_;
  HoverDelay delay_;
  int hoveredRow_ = -1;
  QPersistentModelIndex hoveredIndex_;
  std::unique_ptr<DocumentHoverCard> card_;
};

class TileDelegate final : public QStyledItemDelegate {
  Q_OBJECT

 public:
  static constexpr int kMinWidth = 108;
  static constexpr int kMaxWidth = 132;
  static constexpr int kSpacing = 8;
  static constexpr int kPicture = 64;

  TileDelegate(EntryTableModel& entries, ThumbnailStore& thumbnails, QObject* parent = nullptr);
  void setSupport(const EntryViewSupport* support) { support_ = support; }
  void setTileWidth(int width) { tileWidth_ = width; }

  // The green badge marks an indexed file (never a folder).
  static bool showsBadge(const DocumentBrowserModel::Entry& entry) {
    return !entry.isFolder && entry.indexed.has_value();
  }
  // Where the Ask button sits within a tile.
  QRect askRect(const QRect& tile) const;
  // A name on at most two lines of `width`: the first ends after a space, "-", "_" or "." where
  // one lets it fit (inside a word only when none does), the second has its middle cut out
  // when the rest is too long for it.
  static QStringList nameLines(const QString& name, const QFontMetrics& metrics, int width);

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  EntryTableModel& entries_;
  ThumbnailStore& thumbnails_;
  const EntryViewSupport* support_ = nullptr;
  int tileWidth_ = kMinWidth;
};

class DocumentGridView final : public QListView {
  Q_OBJECT

 public:
  DocumentGridView(EntryTableModel& entries, DocumentBrowserModel& model, ThumbnailStore& thumbnails,
                   MainExecutor& main, QWidget* parent = nullptr);
  EntryViewSupport& support() { return *support_; }
  TileDelegate& delegate() { return *delegate_; }
  // The tile rectangle of a row, in viewport coordinates.
  QRect tileRect(int row) const { return visualRect(model()->index(row, 0)); }
  // The height all tiles take; the view is at least this tall and does not scroll by itself,
  // so the tab around it is the one thing that scrolls.
  int contentHeight() const { return contentsSize().height() + 2 * frameWidth(); }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void updateGeometries() override;

 private:
  void fitColumns();

  TileDelegate* delegate_;
  std::unique_ptr<EntryViewSupport> support_;
};

class NameCellDelegate final : public QStyledItemDelegate {
  Q_OBJECT

 public:
  NameCellDelegate(EntryTableModel& entries, QSortFilterProxyModel& proxy, QObject* parent = nullptr);
  void setSupport(const EntryViewSupport* support) { support_ = support; }
  static QRect askRect(const QRect& cell);

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  EntryTableModel& entries_;
  QSortFilterProxyModel& proxy_;
  const EntryViewSupport* support_ = nullptr;
};

class DocumentTableView final : public QTableView {
  Q_OBJECT

 public:
  DocumentTableView(EntryTableModel& entries, DocumentBrowserModel& model, ThumbnailStore& thumbnails,
                    MainExecutor& main, QWidget* parent = nullptr);
  EntryViewSupport& support() { return *support_; }
  EntrySortProxy& proxy() { return *proxy_; }
  // The entries' names in the table's current order.
  QStringList names() const;
  // The height of the header and every row; like the grid, the table grows to it.
  int contentHeight() const;

 protected:
  void updateGeometries() override;

 private:
  EntrySortProxy* proxy_;
  NameCellDelegate* nameDelegate_;
  std::unique_ptr<EntryViewSupport> support_;
};

}  // namespace halyard
