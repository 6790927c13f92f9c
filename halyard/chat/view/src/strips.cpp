/*
 * Builds the parts that accompany an answer: its thinking text, its tool calls and its sources,
 * with a dialog that previews a source's picture. Each strip stores the data last given to it and
 * derives its widgets from that, so setters and toggles end in a shared refresh or rebuild. The
 * first two strips expand and collapse on a click. In the citation strip a click or menu choice
 * leads to a PlatformActions call or to the preview, and a file that fails to open leaves a
 * message below the sources.
 */
#include "halyard/chat/view/strips.h"

#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "halyard/chat/view/attachment_thumbnail.h"
#include "halyard/chat/presentation/chat_window_rules.h"
#include "halyard/chat/view/spinner.h"
#include "view_parts.h"

namespace halyard {

using look::Hierarchy;
using look::TextStyle;
using view_parts::qs;

namespace {

const QColor kGreen(52, 168, 83);
const QColor kRed(214, 48, 49);

// Missing bytes and bytes that Qt cannot decode both give a null image, so callers need just one
// isNull test.
QImage decodeImage(const std::optional<std::string>& bytes) {
  if (!bytes) return QImage();
  return QImage::fromData(reinterpret_cast<const uchar*>(bytes->data()), static_cast<int>(bytes->size()));
}

// Empties a layout, including the rows nested in it. Widgets are deleted at once rather than
// later, so a search by object name straight after a rebuild does not find the old labels. A
// nested layout is its own layout item, so the final delete frees it exactly once, after its
// contents are gone.
void clear(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* widget = item->widget()) delete widget;
    if (QLayout* inner = item->layout()) {
      clear(inner);
    }
    delete item;
  }
}

}  // namespace

// Decodes the whole image just to answer the question, so the cost grows with the picture.
bool decodesAsImage(const std::optional<std::string>& bytes) { return !decodeImage(bytes).isNull(); }

// ---------------------------------------------------------------------------------------------

ThinkingStrip::ThinkingStrip(QWidget* parent) : QWidget(parent) {
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(4);
  auto* header = new QHBoxLayout;
  header->setSpacing(6);
  header->addWidget(view_parts::symbol("brain", TextStyle::caption2, view_parts::level(Hierarchy::secondary)));
  label_ = view_parts::text({}, TextStyle::caption, Hierarchy::secondary);
  header->addWidget(label_);
  chevron_ = view_parts::symbol("chevron.right", TextStyle::caption2, view_parts::level(Hierarchy::tertiary));
  header->addWidget(chevron_);
  header->addStretch(1);
  stack->addLayout(header);
  body_ = view_parts::text({}, TextStyle::callout, Hierarchy::secondary);
  body_->setWordWrap(true);
  body_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  body_->setContentsMargins(20, 0, 0, 0);
  // Starts hidden to match the collapsed state; refresh shows it once the strip is expanded.
  body_->hide();
  stack->addWidget(body_);
  setCursor(Qt::PointingHandCursor);
}

void ThinkingStrip::setThinking(const std::string& thinking, bool isThinking) {
  thinking_ = thinking;
  isThinking_ = isThinking;
  refresh();
}

void ThinkingStrip::toggle() {
  expanded_ = !expanded_;
  refresh();
}

void ThinkingStrip::refresh() {
  label_->setText(qs(chat_rules::thinkingLabel(isThinking_)));
  view_parts::setSymbol(chevron_, expanded_ ? "chevron.down" : "chevron.right", TextStyle::caption2,
                        view_parts::level(Hierarchy::tertiary));
  // The body text is set only while expanded, which spares the label a new layout on each update
  // that arrives while it is collapsed. Expanding goes through refresh too, so the newest text is
  // in place when the body appears.
  if (expanded_) body_->setText(qs(chat_rules::thinkingBody(thinking_)));
  body_->setVisible(expanded_);
}

QString ThinkingStrip::headerText() const { return label_->text(); }
// A collapsed label may still hold an older text, so the flag decides and not the label.
QString ThinkingStrip::bodyText() const { return expanded_ ? body_->text() : QString(); }

void ThinkingStrip::mouseReleaseEvent(QMouseEvent* event) {
  // Acts on release, and only if the pointer is still inside, so a press can be cancelled by
  // dragging off the strip.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) toggle();
}

// ---------------------------------------------------------------------------------------------

ActivityStrip::ActivityStrip(QWidget* parent) : QWidget(parent) {
  rows_ = new QVBoxLayout(this);
  rows_->setContentsMargins(0, 0, 0, 0);
  rows_->setSpacing(4);
  setCursor(Qt::PointingHandCursor);
}

void ActivityStrip::setActivity(const std::vector<ToolActivity>& activity) {
  // The owning row passes the activity on at each message update. Without this test, unchanged
  // calls would have their rows and spinners recreated each time.
  if (activity == activity_ && rows_->count() > 0) return;
  activity_ = activity;
  rebuild();
}

void ActivityStrip::toggle() {
  expanded_ = !expanded_;
  rebuild();
}

void ActivityStrip::rebuild() {
  clear(rows_);
  using Kind = ToolActivity::State::Kind;
  for (const ToolActivity& call : activity_) {
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    switch (call.state.kind) {
      // The spinner's side is the text height that view_parts::setSymbol also uses, so the row
      // keeps its size when the state changes to done or failed.
      case Kind::running: row->addWidget(new Spinner(QFontMetrics(look::font(TextStyle::caption2)).height())); break;
      case Kind::done: row->addWidget(view_parts::symbol("checkmark.circle.fill", TextStyle::caption2, kGreen)); break;
      case Kind::failed: row->addWidget(view_parts::symbol("xmark.circle.fill", TextStyle::caption2, kRed)); break;
    }
    QLabel* line = view_parts::text(qs(chat_rules::activityLine(call)), TextStyle::caption, Hierarchy::secondary);
    // The object names are how rowTexts and shownArguments find these labels again, so they must
    // stay the same in both places.
    line->setObjectName("activityLine");
    row->addWidget(line);
    if (call.state.kind == Kind::failed) {
      QLabel* error = view_parts::text({}, TextStyle::caption2, kRed);
      error->setObjectName("activityError");
      // The label is created empty first so that its own font can measure the message. Text wider
      // than 360 pixels is cut with an ellipsis, and the tooltip keeps it in full.
      error->setText(error->fontMetrics().elidedText(qs(call.state.text), Qt::ElideRight, 360));
      error->setToolTip(qs(call.state.text));
      row->addWidget(error, 1);
    }
    row->addStretch(1);
    rows_->addLayout(row);
    if (expanded_) {
      QLabel* arguments =
          view_parts::text(qs(chat_rules::activityArguments(call.arguments)), TextStyle::caption2, Hierarchy::secondary);
      // Replaces the proportional font that view_parts::text has just set.
      arguments->setFont(look::monospacedFont(TextStyle::caption2));
      arguments->setObjectName("activityArguments");
      arguments->setWordWrap(true);
      arguments->setTextInteractionFlags(Qt::TextSelectableByMouse);
      arguments->setContentsMargins(20, 0, 0, 0);
      rows_->addWidget(arguments);
    }
  }
}

// Returns the activity lines first and the errors after them, not interleaved. With a failed call
// A followed by a finished call B, the result is A's line, B's line, A's error.
QStringList ActivityStrip::rowTexts() const {
  QStringList texts;
  for (QLabel* line : findChildren<QLabel*>("activityLine")) texts << line->text();
  const auto errors = findChildren<QLabel*>("activityError");
  for (QLabel* error : errors) texts << error->text();
  return texts;
}

QStringList ActivityStrip::shownArguments() const {
  QStringList texts;
  for (QLabel* arguments : findChildren<QLabel*>("activityArguments")) texts << arguments->text();
  return texts;
}

void ActivityStrip::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) toggle();
}

// ---------------------------------------------------------------------------------------------

ImagePreviewSheet::ImagePreviewSheet(Citation citation, QWidget* parent)
    : QDialog(parent), citation_(std::move(citation)), image_(decodeImage(citation_.thumbnail)) {
  setWindowTitle(qs(citation_.name));
  setMinimumSize(520, 460);
  resize(760, 720);
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);
  auto* header = new QHBoxLayout;
  header->setContentsMargins(12, 12, 12, 12);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(1);
  titles->addWidget(view_parts::text(qs(citation_.name), TextStyle::headline));
  if (citation_.detail) titles->addWidget(view_parts::text(qs(*citation_.detail), TextStyle::caption, Hierarchy::secondary));
  header->addLayout(titles);
  header->addStretch(1);
  auto* done = new QPushButton(tr("Done"));
  done->setDefault(true);
  done->setAutoDefault(true);
  connect(done, &QPushButton::clicked, this, &QDialog::accept);
  header->addWidget(done);
  stack->addLayout(header);
  // The image was decoded once in the constructor's initialiser list. If that gave nothing, the
  // label holds a sentence instead and fitPicture leaves it alone.
  if (image_.isNull()) {
    picture_ = view_parts::text(QStringLiteral("No preview available"), TextStyle::body, Hierarchy::secondary);
    picture_->setAlignment(Qt::AlignCenter);
    stack->addWidget(picture_, 1);
  } else {
    picture_ = new QLabel;
    picture_->setAlignment(Qt::AlignCenter);
    picture_->setMinimumSize(1, 1);
    // The label ignores the size of its pixmap. Otherwise each scaled picture would become a size
    // demand of its own and keep the dialog from being made smaller.
    picture_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    auto* padded = new QVBoxLayout;
    padded->setContentsMargins(12, 0, 12, 12);
    padded->addWidget(picture_);
    stack->addLayout(padded, 1);
  }
}

void ImagePreviewSheet::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  fitPicture();
}

void ImagePreviewSheet::fitPicture() {
  if (image_.isNull()) return;
  const QSize room = picture_->size();
  if (room.isEmpty()) return;
  // Scales from the original image each time, so repeated resizing does not add up to a blur. A
  // 400 x 200 image in a room of 736 x 600 becomes 736 x 368; small pictures are enlarged as well.
  picture_->setPixmap(QPixmap::fromImage(image_.scaled(room, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

// ---------------------------------------------------------------------------------------------

namespace {

// One source line: icon, name and detail on one line; clickable unless plain.
class CitationLineView final : public QWidget {
 public:
  CitationLineView(const Citation& citation, const CitationLine& line, std::function<void()> click)
      : click_(std::move(click)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    if (line.showsThumbnail) {
      auto* icon = new QLabel;
      const QImage image = decodeImage(citation.thumbnail);
      QPixmap square(96, 96);
      // A new pixmap's contents are undefined, so whatever the thumbnail does not cover has to be
      // cleared first.
      square.fill(Qt::transparent);
      QPainter painter(&square);
      AttachmentThumbnail::paintFilled(painter, image, QRectF(0.25, 0.25, 95.5, 95.5), palette());
      // Painting must be finished before the label takes the pixmap.
      painter.end();
      icon->setPixmap(square);
      // Sets the same property that view_parts::setSymbol records, so both kinds of icon can be
      // told apart by it.
      icon->setProperty("symbol", "thumbnail");
      row->addWidget(icon);
    } else {
      row->addWidget(view_parts::symbol(line.symbol, TextStyle::caption, view_parts::level(Hierarchy::primary)));
    }
    QLabel* name = view_parts::text(qs(citation.name), TextStyle::caption);
    name->setObjectName("citationName");
    row->addWidget(name);
    if (citation.detail) row->addWidget(view_parts::text(qs(*citation.detail), TextStyle::caption, Hierarchy::secondary));
    row->addStretch(1);
    if (!line.tooltip.empty()) setToolTip(qs(line.tooltip));
    // An empty function marks a plain line: it gets no hand cursor, and mouseReleaseEvent ignores
    // clicks on it.
    if (click_) setCursor(Qt::PointingHandCursor);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (click_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) click_();
  }

 private:
  std::function<void()> click_;
};

}  // namespace

CitationStrip::CitationStrip(DocumentRoot documentRoot, PlatformActions actions, QWidget* parent)
    : QWidget(parent), documentRoot_(std::move(documentRoot)), actions_(std::move(actions)) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 2, 0, 0);
  outer->setSpacing(4);
  rows_ = new QVBoxLayout;
  rows_->setContentsMargins(0, 0, 0, 0);
  rows_->setSpacing(4);
  outer->addLayout(rows_);
  problem_ = view_parts::text({}, TextStyle::caption, kRed);
  problem_->setObjectName("citationProblem");
  problem_->setWordWrap(true);
  problem_->hide();
  outer->addWidget(problem_);
}

// Used by both the click and the menu. A success also removes the message that an earlier failure
// left behind.
void CitationStrip::openFile(const QString& path, const std::string& name) {
  if (actions_.openFile(path)) {
    problem_->hide();
    return;
  }
  problem_->setText(tr("Couldn't open %1: no application on this computer opens this kind of file.").arg(qs(name)));
  problem_->show();
}

void CitationStrip::setCitations(const std::vector<Citation>& citations) {
  citations_ = citations;
  rebuild();
}

void CitationStrip::rebuild() {
  // The root is asked for at each rebuild, so a changed root takes effect at the next update. With
  // no callback there is no root.
  const auto root = documentRoot_ ? documentRoot_() : std::nullopt;
  std::vector<CitationLine> lines;
  for (const Citation& citation : citations_) {
    lines.push_back(citationLine(citation, root, decodesAsImage(citation.thumbnail)));
  }
  // The file test runs at every update, but the widgets are only rebuilt when a line changed.
  if (lines == lines_ && rows_->count() == static_cast<int>(lines.size())) return;
  // Stored before the widgets are made, because clicks and menus look lines up by index later.
  // lines_[i] describes citations_[i], and the two lists must keep the same length and order.
  lines_ = std::move(lines);
  clear(rows_);
  for (size_t i = 0; i < lines_.size(); ++i) {
    std::function<void()> click;
    if (lines_[i].kind != CitationLine::Kind::plain) click = [this, i] { activate(i); };
    auto* view = new CitationLineView(citations_[i], lines_[i], std::move(click));
    if (!lines_[i].menu.empty()) {
      view->setContextMenuPolicy(Qt::CustomContextMenu);
      connect(view, &QWidget::customContextMenuRequested, this, [this, i, view](const QPoint& at) {
        QMenu* menu = contextMenu(i);
        // Each request builds a new menu that belongs to the strip. Deleting it on close keeps old
        // menus from piling up, and popup returns without waiting for a choice.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(view->mapToGlobal(at));
      });
    }
    rows_->addWidget(view);
  }
}

void CitationStrip::activate(size_t index) {
  if (index >= lines_.size()) return;
  const CitationLine& line = lines_[index];
  switch (line.kind) {
    case CitationLine::Kind::web: actions_.openURL(QUrl(qs(line.target))); break;
    case CitationLine::Kind::localFile: openFile(qs(line.target), citations_[index].name); break;
    case CitationLine::Kind::picture: {
      // Keeps a copy, so the preview's data does not depend on citations_, which an update may
      // replace while the sheet is open.
      previewed_ = citations_[index];
      sheet_ = new ImagePreviewSheet(*previewed_, this);
      sheet_->setAttribute(Qt::WA_DeleteOnClose);
      // The sheet deletes itself on closing, so the pointer has to be cleared here or it would
      // dangle.
      connect(sheet_, &QDialog::finished, this, [this] {
        previewed_.reset();
        sheet_ = nullptr;
      });
      sheet_->open();
      break;
    }
    case CitationLine::Kind::plain: break;
  }
}

QMenu* CitationStrip::contextMenu(size_t index) {
  auto* menu = new QMenu(this);
  // An index out of range gives an empty menu rather than null, so the caller can use the result
  // without a test.
  if (index >= lines_.size()) return menu;
  // Copies the line, and the actions capture its values instead of the index, so a choice still
  // applies to the source that was clicked if the list is rebuilt while the menu is open.
  const CitationLine line = lines_[index];
  const QString target = qs(line.target);
  const std::string name = citations_[index].name;
  for (std::string_view item : line.menu) {
    QAction* action = menu->addAction(qs(item));
    // Each menu text selects its action by comparison. A new entry needs a branch here, since run
    // otherwise stays empty.
    std::function<void()> run;
    if (item == citation_menu::openInBrowser) run = [this, target] { actions_.openURL(QUrl(target)); };
    if (item == citation_menu::copyLink || item == citation_menu::copyPath) run = [this, target] { actions_.copyText(target); };
    if (item == citation_menu::open) run = [this, target, name] { openFile(target, name); };
    if (item == citation_menu::openMarkdown)
      run = [this, twin = qs(line.markdownTwin), name] { openFile(twin, name); };
    if (item == citation_menu::reveal) run = [this, target] { actions_.revealFile(target); };
    connect(action, &QAction::triggered, this, run);
  }
  return menu;
}

}  // namespace halyard
