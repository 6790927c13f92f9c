/*
 * Shows parsed Markdown as a vertical stack of widgets, one for each block. setText parses the
 * whole text, compares new and old blocks by position, and keeps, refills or replaces each view;
 * makeView builds the new ones. The block list and the view list share their indexes and must stay
 * the same length between calls. Labels cache their heights because layout asks for them
 * repeatedly, so whatever changes a label's text or font has to clear that cache.
 */
#include "halyard/ui/markdown_view/markdown_text.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QEvent>

#include <array>

#include "halyard/ui/look/text_styles.h"
#include "halyard/ui/markdown/inline_markdown.h"

namespace halyard {

using markdown::Block;

namespace {

// A word-wrapped rich-text label that remembers its heights for the last few widths asked.
// QLabel lays its whole document out again for every height query, and each layout pass asks
// every label several times at a few widths: with a long answer that was most of the cost of
// every streamed token.
class WrappedLabel final : public QLabel {
 public:
  explicit WrappedLabel(const QString& text) : QLabel(text) {}

  // Change the text through this method: QLabel's setText is not virtual, so calling it directly
  // would leave the old text's heights in the cache. The cache is cleared first because setText
  // can set off a new layout that asks for heights.
  void setContent(const QString& text) {
    if (text == this->text()) return;
    forget();
    setText(text);
  }

  int heightForWidth(int width) const override {
    for (const Entry& entry : heights_) {
      if (entry.width == width) return entry.height;
    }
    const Entry entry{width, QLabel::heightForWidth(width)};
    // The slots are filled in turn, so a ninth distinct width overwrites the first.
    heights_[next_] = entry;
    next_ = (next_ + 1) % heights_.size();
    return entry.height;
  }

 protected:
  // A new font or style changes the wrapped height. The heights are dropped before QLabel handles
  // the event, so nothing it sets off can read an old one.
  void changeEvent(QEvent* event) override {
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) forget();
    QLabel::changeEvent(event);
  }

 private:
  // A width of -1 marks a slot that holds no answer yet.
  struct Entry {
    int width = -1;
    int height = 0;
  };
  void forget() { heights_.fill(Entry{}); }

  // Mutable because heightForWidth is const in QLabel, yet has to store its answers.
  mutable std::array<Entry, 8> heights_{};
  mutable size_t next_ = 0;
};

// A label for styled text: wraps, selectable, full height, links reported not opened.
WrappedLabel* styledLabel(const QString& inlineMarkdown, MarkdownText* owner) {
  // Made without a parent: the layout it is added to gives it one, and that parent then owns it.
  auto* label = new WrappedLabel(MarkdownText::richText(inlineMarkdown));
  label->setTextFormat(Qt::RichText);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
  label->setOpenExternalLinks(false);
  label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Signal joined to signal: a link clicked in any paragraph, heading or item comes out of the
  // owner.
  QObject::connect(label, &QLabel::linkActivated, owner, &MarkdownText::linkActivated);
  return label;
}

// Level 3 and everything deeper share one font, so "####### deep" looks like a level 3 heading.
QFont headingFont(int level) {
  if (level == 1) return look::boldFont(look::TextStyle::title3);
  if (level == 2) return look::font(look::TextStyle::headline);
  return look::boldFont(look::TextStyle::subheadline);
}

// Code on a rounded panel of the quaternary colour at 40 %.
class CodePanel final : public QLabel {
 public:
  explicit CodePanel(const QString& code) : QLabel(code) {
    // Plain text keeps QLabel from reading tags in the code as markup. Word wrap stays off, so
    // code lines are not folded.
    setTextFormat(Qt::PlainText);
    setFont(look::monospacedFont(look::TextStyle::caption));
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    setContentsMargins(8, 8, 8, 8);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    {
      // The inner scope ends this painter before QLabel opens its own, as a widget can have only
      // one active painter at a time. The panel is drawn first so that the text lies on top.
      QPainter painter(this);
      painter.setRenderHint(QPainter::Antialiasing);
      QPainterPath panel;
      panel.addRoundedRect(QRectF(rect()), 6, 6);
      painter.fillPath(panel, look::foreground(look::Hierarchy::quaternary, palette(), 0.4));
    }
    QLabel::paintEvent(event);
  }
};

QWidget* listView(const std::vector<markdown::Item>& items, MarkdownText* owner) {
  auto* list = new QWidget;
  auto* rows = new QVBoxLayout(list);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(3);
  for (const markdown::Item& item : items) {
    auto* row = new QHBoxLayout;
    // Each level indents by 14 pixels, so an item of depth 2 starts at 28.
    row->setContentsMargins(item.depth * 14, 0, 0, 0);
    row->setSpacing(6);
    auto* marker = new QLabel(item.marker);
    marker->setTextFormat(Qt::PlainText);
    QPalette dim = marker->palette();
    dim.setColor(QPalette::WindowText, look::foreground(look::Hierarchy::secondary, dim));
    marker->setPalette(dim);
    row->addWidget(marker, 0, Qt::AlignTop);
    // The stretch of 1 gives the text all the width the marker leaves, and the marker's top
    // alignment keeps it beside the first line of a wrapped item.
    row->addWidget(styledLabel(item.text, owner), 1);
    rows->addLayout(row);
  }
  return list;
}

}  // namespace

MarkdownText::MarkdownText(const QString& text, QWidget* parent) : QWidget(parent) {
  stack_ = new QVBoxLayout(this);
  stack_->setContentsMargins(0, 0, 0, 0);
  stack_->setSpacing(6);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
  // Comes last because setText adds views to stack_.
  setText(text);
}

QString MarkdownText::richText(const QString& inlineMarkdown) {
  // pre-wrap keeps the writer's spaces, which rich text would otherwise fold.
  return QStringLiteral("<span style=\"white-space: pre-wrap\">") +
         markdown::toRichText(markdown::styled(inlineMarkdown)) + QStringLiteral("</span>");
}

// setText casts the views according to what is built here: WrappedLabel for paragraphs and
// headings, QLabel for code. A change of type here needs the same change there.
QWidget* MarkdownText::makeView(const Block& block) {
  switch (block.kind) {
    case Block::Kind::paragraph: return styledLabel(block.text, this);
    case Block::Kind::heading: {
      WrappedLabel* label = styledLabel(block.text, this);
      label->setFont(headingFont(block.level));
      label->setContentsMargins(0, 2, 0, 0);
      return label;
    }
    case Block::Kind::bullet: return listView(block.items, this);
    case Block::Kind::code: return new CodePanel(block.text);
  }
  // Even a kind without a case gets a widget, so the views stay in step with the blocks.
  return new QWidget;
}

void MarkdownText::setText(const QString& text) {
  // With no views the work goes on even for equal text, which is how the constructor's first call
  // with an empty text passes through.
  if (text == text_ && !views_.empty()) return;
  text_ = text;
  std::vector<Block> blocks = markdown::parse(text);
  lastRedrawn_ = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    // Blocks are matched by position alone. Text appended at the end leaves the earlier views
    // untouched, but a block inserted at the front shifts the later ones, and each that now
    // differs from its predecessor is redrawn.
    if (i < blocks_.size() && blocks_[i] == blocks[i]) continue;
    ++lastRedrawn_;
    // A paragraph or code block that grew keeps its label: only the text changes.
    if (i < blocks_.size() && blocks_[i].kind == blocks[i].kind && blocks[i].kind != Block::Kind::bullet &&
        (blocks[i].kind != Block::Kind::heading || blocks_[i].level == blocks[i].level)) {
      // Refilling is possible only while the kind stays the same, which makes the casts valid. A
      // heading must also keep its level, because its font is set only when the view is made.
      if (blocks[i].kind == Block::Kind::code) {
        static_cast<QLabel*>(views_[i])->setText(blocks[i].text);
      } else {
        static_cast<WrappedLabel*>(views_[i])->setContent(richText(blocks[i].text));
      }
      continue;
    }
    // A list that changed, or a block of another kind or heading level, gets a new view at the
    // same index.
    QWidget* view = makeView(blocks[i]);
    if (i < views_.size()) {
      stack_->replaceWidget(views_[i], view);
      delete views_[i];
      views_[i] = view;
    } else {
      stack_->addWidget(view);
      views_.push_back(view);
    }
  }
  // Surplus views go from the end; deleting a widget also takes it out of its layout. They are not
  // counted in lastRedrawn_.
  while (views_.size() > blocks.size()) {
    delete views_.back();
    views_.pop_back();
  }
  // Stored last, because the loop above still compares against the old blocks.
  blocks_ = std::move(blocks);
}

}  // namespace halyard
