/*
 * Shows suggested questions as clickable lines and emits picked with the text of the chosen one.
 * SuggestionList rebuilds its lines when the list changes, and IndexedSuggestions feeds it from
 * the index monitor's status. Mouse and keyboard both end in click, which turns an index into
 * text.
 */
#include "halyard/chat/view/suggestion_list.h"

#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "halyard/chat/suggestions/suggestions.h"
#include "halyard/library/index_monitor/index_monitor.h"
#include "view_parts.h"

namespace halyard {

namespace {

// A borderless button whose label wraps, aligned leading.
class SuggestionLine final : public QLabel {
 public:
  SuggestionLine(const QString& text, std::function<void()> click) : QLabel(text), click_(std::move(click)) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setFont(look::font(look::TextStyle::callout));
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setCursor(Qt::PointingHandCursor);
    QPalette tint = palette();
    tint.setColor(QPalette::WindowText, tint.color(QPalette::Link));
    setPalette(tint);
    // Lines can be reached with the Tab key; keyPressEvent then treats Space and Return as a
    // click.
    setFocusPolicy(Qt::TabFocus);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) click_();
  }
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return) {
      click_();
      // Returning here consumes the key; other keys go on to QLabel.
      return;
    }
    QLabel::keyPressEvent(event);
  }

 private:
  std::function<void()> click_;
};

}  // namespace

SuggestionList::SuggestionList(std::vector<std::string> suggestions, QWidget* parent) : QWidget(parent) {
  lines_ = new QVBoxLayout(this);
  lines_->setContentsMargins(0, 0, 0, 0);
  lines_->setSpacing(6);
  setSuggestions(suggestions);
}

void SuggestionList::setSuggestions(const std::vector<std::string>& suggestions) {
  // Skips the rebuild when nothing changed, so a line keeps its keyboard focus.
  if (suggestions == suggestions_ && lines_->count() == static_cast<int>(suggestions.size())) return;
  suggestions_ = suggestions;
  while (QLayoutItem* item = lines_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  for (size_t i = 0; i < suggestions_.size(); ++i) {
    // The line carries its index, and click checks it against the current list before emitting.
    lines_->addWidget(new SuggestionLine(view_parts::qs(suggestions_[i]), [this, i] { click(i); }));
  }
}

void SuggestionList::click(size_t index) {
  if (index < suggestions_.size()) Q_EMIT picked(view_parts::qs(suggestions_[index]));
}

IndexedSuggestions::IndexedSuggestions(const IndexMonitor& monitor, QWidget* parent)
    : SuggestionList({}, parent), monitor_(monitor) {
  // The monitor is kept by reference and must outlive this widget.
  connect(&monitor, &IndexMonitor::changed, this, &IndexedSuggestions::refresh);
  // The signal reports only later changes, so the first list is fetched here, after the base class
  // was built empty.
  refresh();
}

void IndexedSuggestions::refresh() { setSuggestions(Suggestions::questions(monitor_.status(), kLimit)); }

}  // namespace halyard
