#pragma once
// Markdown text on screen: a stack of one view per block (paragraphs and headings as styled
// labels, lists as indented marker rows, code on a rounded grey panel). A new text is parsed
// whole; the views of blocks that did not change are kept as they are. It sets no font or
// colour of its own for paragraphs and items, and opens no links: it reports them.

#include <QString>
#include <QWidget>

#include <vector>

#include "halyard/ui/markdown/markdown_blocks.h"

class QVBoxLayout;

namespace halyard {

class MarkdownText final : public QWidget {
  Q_OBJECT

 public:
  explicit MarkdownText(const QString& text = {}, QWidget* parent = nullptr);

  void setText(const QString& text);
  const QString& text() const { return text_; }
  const std::vector<markdown::Block>& blocks() const { return blocks_; }
  // The view of each block, in order.
  QWidget* blockView(size_t index) const { return views_.at(index); }
  // How many block views were made or refilled by the last setText (the rest were kept).
  size_t lastRedrawn() const { return lastRedrawn_; }

  // The rich text of one paragraph, heading or item (the plain text when it cannot be styled).
  static QString richText(const QString& inlineMarkdown);

 Q_SIGNALS:
  void linkActivated(const QString& link);

 private:
  QWidget* makeView(const markdown::Block& block);

  QString text_;
  std::vector<markdown::Block> blocks_;
  std::vector<QWidget*> views_;
  QVBoxLayout* stack_;
  size_t lastRedrawn_ = 0;
};

}  // namespace halyard
