#pragma once
// One row of "Recently indexed": the document's name and path, when it changed, an Ask button
// and (while the file is there) a button that shows it in the file manager. A click opens the
// file; resting on the row for half a second shows its hover card; the context menu repeats the
// actions and copies the path. Opening and revealing go through the row's guard.

#include <QWidget>
#include <memory>

#include "halyard/base/foundation/clock.h"
#include "halyard/base/foundation/main_executor.h"
#include "halyard/library/document_browser/document_browser_model.h"
#include "halyard/library/views/document_hover_card.h"
#include "halyard/library/views/hover_delay.h"
#include "halyard/library/library_tab/recent_document.h"
#include "halyard/library/views/thumbnail_store.h"

class QGraphicsOpacityEffect;
class QLabel;
class QToolButton;

namespace halyard {

class DocumentRowWidget final : public QWidget {
  Q_OBJECT

 public:
  DocumentRowWidget(IndexStatus::Item item, DocumentBrowserModel& browser, ThumbnailStore& thumbnails,
                    MainExecutor& main, const std::string& modifiedText, QWidget* parent = nullptr);

  const RecentDocument& document() const { return document_; }
  QToolButton* askButton() const { return ask_; }
  QToolButton* revealButton() const { return reveal_; }
  DocumentHoverCard* card() const { return card_.get(); }
  // Ends the hover and its card (the tab scrolled away under the pointer).
  void dismissCard() { setHovering(false); }
  // The buttons' opacity: 1 while the pointer is over the row, else 0.35.
  double buttonOpacity() const;
  std::unique_ptr<QMenu> contextMenu();

 protected:
  void enterEvent(QEnterEvent* event) override;
  bool event(QEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void setHovering(bool hovering);
  void showCard(bool show);

  RecentDocument document_;
  DocumentBrowserModel& browser_;
  ThumbnailStore& thumbnails_;
  HoverDelay delay_;
  QToolButton* ask_ = nullptr;
  QToolButton* reveal_ = nullptr;
  QGraphicsOpacityEffect* askOpacity_ = nullptr;
  QGraphicsOpacityEffect* revealOpacity_ = nullptr;
  std::unique_ptr<DocumentHoverCard> card_;
};

}  // namespace halyard
