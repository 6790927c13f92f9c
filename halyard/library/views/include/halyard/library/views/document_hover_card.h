#pragma once
// The card of facts that pops up when the pointer rests on a document: its picture (the one
// given, else one it asks the thumbnail store for), its name, how the index sees it, its size
// and date, and where it lies in the library.

#include <QFrame>
#include <QImage>
#include <optional>

#include "halyard/library/document_browser/document_browser_model.h"
#include "halyard/library/views/thumbnail_store.h"

class QLabel;

namespace halyard {

class DocumentHoverCard final : public QFrame {
  Q_OBJECT

 public:
  static constexpr int kWidth = 250;

  DocumentHoverCard(DocumentBrowserModel::Entry entry, std::optional<QImage> thumbnail,
                    ThumbnailStore& thumbnails, QWidget* parent = nullptr);

  const DocumentBrowserModel::Entry& entry() const { return entry_; }
  bool hasPicture() const;
  // The label and value texts of the facts grid, in order.
  QStringList factTexts() const;

  // Shows the card beside `anchor` (global coordinates), below it or at its trailing edge,
  // kept on the anchor's screen.
  void popUpBelow(const QRect& anchor);
  void popUpBeside(const QRect& anchor);

  // Where a card of `size` goes for `anchor` on a screen whose free area is `screen`: below
  // (or beside) the anchor where it fits, else above it (or at its leading edge), and moved
  // inside the screen as far as the screen allows.
  static QPoint placement(const QRect& anchor, const QSize& size, const QRect& screen, bool below);

 private:
  void setPicture(const QImage& image);

  DocumentBrowserModel::Entry entry_;
  QLabel* picture_ = nullptr;
  QStringList facts_;
};

}  // namespace halyard
