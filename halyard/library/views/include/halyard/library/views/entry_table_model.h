#pragma once
// The browser's entries as a Qt item model, for the icon grid (column 0, in the browser's own
// order) and the table (four columns behind EntrySortProxy). It follows the DocumentBrowserModel
// and resets whenever that changes.

#include <QAbstractTableModel>
#include <QSortFilterProxyModel>

#include "halyard/library/document_browser/document_browser_model.h"
#include "halyard/library/document_browser/finder_order.h"

namespace halyard {

class EntryTableModel final : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column { name = 0, size, modified, inLibrary, columnCount_ };
  enum Role { entryIndexRole = Qt::UserRole + 1, sortKeyRole };

  explicit EntryTableModel(DocumentBrowserModel& browser, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  // The entry behind a row of this model; nothing for a row that is gone.
  const DocumentBrowserModel::Entry* entryAt(int row) const;

 private:
  DocumentBrowserModel& browser_;
};

// Sorts the table by the column's own key: the name in the file manager's order, the size key
// (folders first), the modification key (undated first), the library label as plain text. The
// sort is stable: rows of equal keys keep the browser's order.
class EntrySortProxy final : public QSortFilterProxyModel {
  Q_OBJECT

 public:
  explicit EntrySortProxy(QObject* parent = nullptr);

 protected:
  bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

 private:
  FinderOrder order_;
};

}  // namespace halyard
