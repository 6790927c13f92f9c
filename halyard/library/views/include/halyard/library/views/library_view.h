#pragma once
// The Library tab: what the assistant can draw on (the documents and messages cards), whether
// indexing runs, the catch-up note and the indexers' errors, the recently indexed documents and
// the active conversations, and below them the document browser over the whole document root.
// Everything comes from the app's one IndexMonitor; the tab starts its polling when shown and
// refreshes it on "Check now". The browser model is the tab's own.

#include <QScrollArea>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halyard/base/foundation/clock.h"
#include "halyard/base/foundation/defaults.h"
#include "halyard/library/document_browser/document_browser_model.h"
#include "halyard/library/index_monitor/index_monitor.h"
#include "halyard/library/formats/library_formats.h"
#include "halyard/library/library_tab/library_text.h"
#include "halyard/library/views/thumbnail_store.h"

class QLabel;
class QProgressBar;
class QToolButton;
class QVBoxLayout;

namespace halyard {

class DocumentBrowserView;
class DocumentRowWidget;

class LibraryView final : public QScrollArea {
  Q_OBJECT

 public:
  struct Services {
    IndexMonitor& monitor;
    DocumentBrowserModel::Services browser;
    Defaults& defaults;
    Clock& clock;                                  // "now" for relative dates
    ThumbnailStore::Loader thumbnails;             // empty: loadThumbnail at side 256
    const RelativeDateFormatter* dates = nullptr;  // empty: libraryRelativeFormatter()
    // Whether this computer has the message engine (courier); without it the Messages card and
    // its error stay hidden. Empty: it has.
    std::function<bool()> messageEngine;
  };

  explicit LibraryView(Services services, QWidget* parent = nullptr);
  ~LibraryView() override;

  DocumentBrowserModel& browser() { return *browser_; }
  bool showsMessages() const;
  // The "Active conversations" section is on screen.
  bool showsChats() const;
  DocumentBrowserView& browserView() { return *browserView_; }

  // What the tab shows, for tests and screenshots.
  QString statusLine() const;
  QString documentsCount() const;
  QString documentsDetail() const;
  std::optional<double> documentsBar() const;
  QString messagesCount() const;
  QString messagesDetail() const;
  std::optional<double> messagesBar() const;
  bool showsCatchUpNote() const;
  QStringList errorLines() const;
  QList<DocumentRowWidget*> documentRows() const;
  QStringList chatRowTexts() const;  // "<symbol> <name> <count> [<last>]"
  bool showsIndexing() const;
  QToolButton* checkNowButton() const { return checkNow_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void update();

  Services services_;
  std::unique_ptr<ThumbnailStore> thumbnails_;
  std::unique_ptr<DocumentBrowserModel> browser_;
  DocumentBrowserView* browserView_ = nullptr;

  QLabel* status_ = nullptr;
  QWidget* indexing_ = nullptr;
  QToolButton* checkNow_ = nullptr;
  QLabel* documentsCount_ = nullptr;
  QLabel* documentsDetail_ = nullptr;
  QProgressBar* documentsBar_ = nullptr;
  QLabel* messagesCount_ = nullptr;
  QLabel* messagesDetail_ = nullptr;
  QProgressBar* messagesBar_ = nullptr;
  QLabel* catchUp_ = nullptr;
  QLabel* documentsError_ = nullptr;
  QLabel* messagesError_ = nullptr;
  QLabel* openProblem_ = nullptr;  // why the desktop did not open a file
  QWidget* messagesCard_ = nullptr;
  QWidget* recent_ = nullptr;
  QVBoxLayout* recentRows_ = nullptr;
  QWidget* chats_ = nullptr;
  QVBoxLayout* chatRows_ = nullptr;
  // What the rows show now.
  std::vector<IndexStatus::Item> shownDocuments_;
  std::vector<std::string> shownDocumentTimes_;
  std::vector<LibraryText::ChatRow> shownChats_;
};

}  // namespace halyard
