/*
 * Presents the document browser's current listing as a flat, read-only table and sorts it for the
 * table view. EntryTableModel keeps no rows of its own: rowCount, entryAt and data read the
 * browser's entries on demand, and a change signal from the browser resets the model.
 * EntrySortProxy sits above it and compares raw sort keys instead of display text. entryIndexRole
 * passes through the proxy, so a sorted row can be led back to its entry.
 */
#include "halyard/library/views/entry_table_model.h"

#include "halyard/ui/display_format/display_format.h"
#include "halyard/library/formats/library_formats.h"
#include "halyard/library/views/symbols.h"

namespace halyard {

namespace {

QString text(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

EntryTableModel::EntryTableModel(DocumentBrowserModel& browser, QObject* parent)
    : QAbstractTableModel(parent), browser_(browser) {
  // Every change counts as a new listing. The reset makes attached views drop their old indexes,
  // which could otherwise point past the end of a shorter list.
  connect(&browser_, &DocumentBrowserModel::changed, this, [this] {
    beginResetModel();
    endResetModel();
  });
}

int EntryTableModel::rowCount(const QModelIndex& parent) const {
  // A valid parent would ask for children of a cell; a flat table has none.
  return parent.isValid() ? 0 : static_cast<int>(browser_.entries().size());
}

int EntryTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : columnCount_;
}

// Null for a row out of range, such as the -1 of an invalid index. The pointer leads into the
// browser's own list, so use it before that list changes and do not store it.
const DocumentBrowserModel::Entry* EntryTableModel::entryAt(int row) const {
  if (row < 0 || row >= rowCount()) return nullptr;
  return &browser_.entries()[static_cast<size_t>(row)];
}

QVariant EntryTableModel::data(const QModelIndex& index, int role) const {
  const DocumentBrowserModel::Entry* entry = entryAt(index.row());
  if (!entry) return {};
  // Answered before the column is looked at, so a cell in any column gives its browser row.
  if (role == entryIndexRole) return index.row();
  const auto column = static_cast<Column>(index.column());
  // Sizes and times go out as 64-bit integers here, because their formatted text would not sort in
  // numeric order.
  if (role == sortKeyRole) {
    switch (column) {
      case name:
        return text(entry->name);
      case size:
        return QVariant::fromValue<qint64>(entry->sizeSortKey());
      case modified:
        return QVariant::fromValue<qint64>(
            std::chrono::duration_cast<std::chrono::seconds>(entry->modifiedSortKey().time_since_epoch())
                .count());
      case inLibrary:
        return text(entry->libraryLabel());
      case columnCount_:
        return {};
    }
  }
  if (role == Qt::DisplayRole) {
    switch (column) {
      case name:
        return text(entry->name);
      case size:
        // A folder shows a dash even if it has a size, and so does a file whose size is unknown.
        return entry->isFolder || !entry->size ? QStringLiteral("—")
                                               : text(display_format::byteCount(*entry->size));
      case modified:
        return entry->modified ? text(dateAndTime(*entry->modified)) : QStringLiteral("—");
      case inLibrary:
        // The label appears only for indexed entries. Otherwise a file gets a dash and a folder an
        // empty cell.
        if (entry->indexed) return text(entry->libraryLabel());
        return entry->isFolder ? QString() : QStringLiteral("—");
      case columnCount_:
        return {};
    }
  }
  if (role == Qt::DecorationRole && column == inLibrary && entry->indexed)
    return symbolIcon("checkmark.circle.fill");
  if (role == Qt::ForegroundRole && column == inLibrary)
    return entry->indexed ? QColor(40, 150, 70) : QColor(150, 150, 150);
  if (role == Qt::ForegroundRole && (column == size || column == modified)) return QColor(120, 120, 120);
  if (role == Qt::ToolTipRole && column == name) return text(entry->relPath);
  return {};
}

QVariant EntryTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  static const char* const titles[] = {"Name", "Size", "Modified", "In Library"};
  return section >= 0 && section < columnCount_ ? QString(titles[section]) : QVariant();
}

EntrySortProxy::EntrySortProxy(QObject* parent) : QSortFilterProxyModel(parent) {
  setSortRole(EntryTableModel::sortKeyRole);
  // Keeps the order up to date when the source model changes, without another call to sort.
  setDynamicSortFilter(true);
}

// Both indexes belong to the source model, so row() here is the browser's row and not the
// displayed one.
bool EntrySortProxy::lessThan(const QModelIndex& left, const QModelIndex& right) const {
  const QVariant a = left.data(EntryTableModel::sortKeyRole);
  const QVariant b = right.data(EntryTableModel::sortKeyRole);
  int order = 0;
  switch (left.column()) {
    case EntryTableModel::name:
      order = order_.compare(a.toString().toStdString(), b.toString().toStdString());
      break;
    case EntryTableModel::size:
    case EntryTableModel::modified:
      // Comparing instead of subtracting keeps widely separated 64-bit keys from overflowing.
      order = a.toLongLong() < b.toLongLong() ? -1 : a.toLongLong() > b.toLongLong() ? 1 : 0;
      break;
    default:
      order = QString::compare(a.toString(), b.toString());
      break;
  }
  // Ties keep the browser's order, not that of the previous sort.
  return order != 0 ? order < 0 : left.row() < right.row();
}

}  // namespace halyard
