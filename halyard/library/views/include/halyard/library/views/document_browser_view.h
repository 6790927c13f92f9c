#pragma once
// The browser panel of the Library tab: a toolbar with the path from the root to the folder
// shown, a small progress indicator while a listing runs, the icons/list switch (kept in the
// user defaults under "libraryBrowserViewMode") and a refresh button; below it the folder as a
// grid of tiles or a sortable table, or the model's message in their place.

#include <QButtonGroup>
#include <QWidget>

#include "halyard/base/foundation/defaults.h"
#include "halyard/base/foundation/main_executor.h"
#include "halyard/library/document_browser/document_browser_model.h"
#include "halyard/library/views/entry_table_model.h"
#include "halyard/library/views/thumbnail_store.h"

class QHBoxLayout;
class QLabel;
class QProgressBar;
class QStackedWidget;
class QToolButton;

namespace halyard {

class DocumentGridView;
class DocumentTableView;

class DocumentBrowserView final : public QWidget {
  Q_OBJECT

 public:
  enum class ViewMode { icons, list };

  DocumentBrowserView(DocumentBrowserModel& model, Defaults& defaults, ThumbnailStore& thumbnails,
                      MainExecutor& main, QWidget* parent = nullptr);

  ViewMode viewMode() const { return mode_; }
  void setViewMode(ViewMode mode);

  // For tests and screenshots: the parts as they stand.
  QStringList crumbLabels() const;
  QList<QToolButton*> crumbButtons() const;
  bool showsError() const;
  QString errorText() const;
  bool showsProgress() const;
  DocumentGridView* grid() const { return grid_; }
  // The table while the list is shown (rebuilt each time the list is chosen), else nothing.
  DocumentTableView* table() const { return table_; }
  QButtonGroup* modeSwitch() const { return modes_; }
  QToolButton* refreshButton() const { return refresh_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void rebuildToolbar();
  void showContent();

  DocumentBrowserModel& model_;
  Defaults& defaults_;
  ThumbnailStore& thumbnails_;
  MainExecutor& main_;
  EntryTableModel entries_;
  ViewMode mode_ = ViewMode::icons;

  QHBoxLayout* crumbs_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QButtonGroup* modes_ = nullptr;
  QToolButton* refresh_ = nullptr;
  QStackedWidget* stack_ = nullptr;
  QLabel* error_ = nullptr;
  QWidget* errorPage_ = nullptr;
  DocumentGridView* grid_ = nullptr;
  DocumentTableView* table_ = nullptr;
};

}  // namespace halyard
