/*
 * Builds the library tab and keeps it in step with the index monitor and the document browser. The
 * constructor lays out the header, count cards, error rows, recent lists and document browser
 * once; afterwards each monitor change runs update, which takes one set of facts, turns it into
 * words and fills the widgets. The browser's own signal refreshes the folder name and the open
 * problem. Monitoring starts when the tab is shown. The reading methods at the end take their
 * answers from the widgets, so they report what is displayed.
 */
#include "halyard/library/views/library_view.h"

#include <QScrollBar>

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QScrollBar>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

#include "halyard/ui/bramble_view/bramble_sprite.h"
#include "halyard/library/views/document_browser_view.h"
#include "halyard/library/views/document_row_widget.h"
#include "halyard/library/views/entry_views.h"
#include "halyard/library/library_tab/library_text.h"
#include "halyard/library/views/symbols.h"
#include "halyard/library/thumbnails/thumbnails.h"

namespace halyard {

namespace {

constexpr const char* kOrange = "color: #e67e22;";

QString text(const std::string& s) { return QString::fromStdString(s); }

// Makes a small wrapping label, muted unless secondary is false. The parent owns it, as it does
// the labels from heading.
QLabel* caption(const QString& value, QWidget* parent, bool secondary = true) {
  auto* label = new QLabel(value, parent);
  QFont font = label->font();
  font.setPointSizeF(font.pointSizeF() * 0.9);
  label->setFont(font);
  if (secondary) label->setForegroundRole(QPalette::PlaceholderText);
  label->setWordWrap(true);
  return label;
}

QLabel* heading(const QString& value, QWidget* parent) {
  auto* label = new QLabel(value, parent);
  QFont font = label->font();
  font.setBold(true);
  label->setFont(font);
  return label;
}

// A card frame: rounded, lightly filled, padded.
class CardFrame final : public QFrame {
 public:
  explicit CardFrame(QWidget* parent) : QFrame(parent) { setObjectName("indexCard"); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The fill is a faint tint of the text colour, so it follows a light or dark palette.
    QColor fill = palette().color(QPalette::Text);
    fill.setAlphaF(0.07f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  }
};

// Plain pointers to the parts update changes later. The widgets belong to their Qt parents, so
// copying or dropping a Card frees nothing.
struct Card {
  QWidget* frame;
  QLabel* count;
  QLabel* detail;
  QProgressBar* bar;
};

Card makeCard(QBoxLayout* into, QWidget* parent, const QString& title, const char* symbol,
              const QString& word) {
  auto* frame = new CardFrame(parent);
  auto* column = new QVBoxLayout(frame);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(6);
  auto* titleRow = new QHBoxLayout;
  auto* icon = new QLabel(frame);
  icon->setPixmap(symbolIcon(symbol).pixmap(12, 12));
  auto* titleLabel = caption(title, frame);
  QFont semibold = titleLabel->font();
  semibold.setWeight(QFont::DemiBold);
  titleLabel->setFont(semibold);
  titleRow->addWidget(icon);
  titleRow->addWidget(titleLabel, 1);
  column->addLayout(titleRow);
  auto* countRow = new QHBoxLayout;
  countRow->setSpacing(4);
  auto* count = new QLabel(frame);
  QFont big = count->font();
  big.setPointSizeF(big.pointSizeF() * 1.6);
  big.setWeight(QFont::DemiBold);
  count->setFont(big);
  countRow->addWidget(count, 0, Qt::AlignBaseline);
  countRow->addWidget(caption(word, frame), 1, Qt::AlignBaseline);
  column->addLayout(countRow);
  auto* bar = new QProgressBar(frame);
  // Progress runs from 0 to 1 and the bar takes whole numbers, so a thousand steps give tenths of
  // a percent. The bar stays hidden until setBar has a value.
  bar->setRange(0, 1000);
  bar->setTextVisible(false);
  bar->setFixedHeight(6);
  bar->hide();
  column->addWidget(bar);
  auto* detail = caption({}, frame);
  column->addWidget(detail);
  // Equal stretch shares the width between the cards, while top alignment lets each keep its own
  // height.
  into->addWidget(frame, 1, Qt::AlignTop);
  return {frame, count, detail, bar};
}

// Takes out every row below the heading (item 0).
void clearRows(QVBoxLayout* rows) {
  // Item 1 is taken again and again because the later rows move up each time.
  while (rows->count() > 1) {
    QLayoutItem* item = rows->takeAt(1);
    if (QWidget* widget = item->widget()) {
      // deleteLater waits for the event loop, so the row is hidden now or it would linger among
      // the new ones. The layout item is a separate object that takeAt hands over, hence its own
      // delete.
      widget->hide();
      widget->deleteLater();
    }
    delete item;
  }
}

QWidget* chatRow(const LibraryText::ChatRow& chat, QWidget* parent) {
  auto* row = new QWidget(parent);
  row->setObjectName("chatRow");
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(8);
  auto* icon = new QLabel(row);
  icon->setPixmap(symbolIcon(chat.symbol).pixmap(14, 14));
  // The symbol's name is kept as object name because a pixmap cannot be read back as text;
  // chatRowTexts relies on it.
  icon->setObjectName(text(chat.symbol));
  line->addWidget(icon);
  line->addWidget(new QLabel(text(chat.name), row), 1);
  auto* count = caption(text(chat.count), row);
  count->setObjectName("count");
  line->addWidget(count);
  if (chat.last) {
    auto* last = caption(text(*chat.last), row);
    last->setObjectName("last");
    line->addWidget(last);
  }
  return row;
}

// No value means no bar at all, rather than an empty one. Values outside 0 to 1 are clamped, so
// 1.2 fills the bar, and 0.4567 becomes step 457.
void setBar(QProgressBar* bar, std::optional<double> value) {
  bar->setVisible(value.has_value());
  if (value) bar->setValue(static_cast<int>(std::lround(std::clamp(*value, 0.0, 1.0) * 1000)));
}

// Undoes setBar to the nearest step, so 0.4567 comes back as 0.457. isHidden tells whether the bar
// itself was hidden and, unlike isVisible, does not depend on the tab being on screen.
std::optional<double> barValue(const QProgressBar* bar) {
  if (bar->isHidden()) return std::nullopt;
  return bar->value() / 1000.0;
}

}  // namespace

LibraryView::LibraryView(Services services, QWidget* parent)
    : QScrollArea(parent), services_(std::move(services)) {
  setObjectName("libraryView");
  // Without a loader from the caller, pictures are loaded from the file by loadThumbnail.
  if (!services_.thumbnails)
    services_.thumbnails = [](const std::filesystem::path& file) { return loadThumbnail(file, 256); };
  // The store and the browser model are created before the widgets, which are given references to
  // both.
  thumbnails_ = std::make_unique<ThumbnailStore>(services_.thumbnails);
  browser_ = std::make_unique<DocumentBrowserModel>(services_.browser);

  setWidgetResizable(true);
  // A bar that came and went would change the content's width. The grid derives its columns, and
  // so its height, from that width, which could in turn toggle the bar again.
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget(this);
  auto* stack = new QVBoxLayout(content);
  stack->setContentsMargins(18, 18, 18, 18);
  stack->setSpacing(18);

  // Header: title and status line; the indexing sign or "Check now".
  auto* header = new QHBoxLayout;
  auto* titles = new QVBoxLayout;
  titles->setSpacing(3);
  auto* title = new QLabel("Library", content);
  QFont titleFont = title->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.6);
  titleFont.setBold(true);
  title->setFont(titleFont);
  status_ = new QLabel(content);
  status_->setForegroundRole(QPalette::PlaceholderText);
  titles->addWidget(title);
  titles->addWidget(status_);
  header->addLayout(titles);
  header->addStretch(1);
  indexing_ = new QWidget(content);
  auto* indexingRow = new QHBoxLayout(indexing_);
  indexingRow->setContentsMargins(0, 0, 0, 0);
  indexingRow->setSpacing(6);
  indexingRow->addWidget(new BrambleSprite({bramble::Scene::indexing}, 3, 26, indexing_));
  indexingRow->addWidget(caption("Indexing", indexing_, false));
  header->addWidget(indexing_, 0, Qt::AlignTop);
  checkNow_ = new QToolButton(content);
  checkNow_->setObjectName("checkNowButton");
  checkNow_->setIcon(symbolIcon("arrow.clockwise"));
  checkNow_->setToolTip("Check now");
  checkNow_->setAutoRaise(true);
  connect(checkNow_, &QToolButton::clicked, this, [this] { services_.monitor.refresh(); });
  header->addWidget(checkNow_, 0, Qt::AlignTop);
  stack->addLayout(header);

  auto* cards = new QHBoxLayout;
  cards->setSpacing(12);
  const Card documents = makeCard(cards, content, "Documents", "doc.text.fill", "indexed");
  const Card messages = makeCard(cards, content, "Messages", "message.fill", "conversations");
  documentsCount_ = documents.count;
  documentsDetail_ = documents.detail;
  documentsBar_ = documents.bar;
  messagesCount_ = messages.count;
  messagesDetail_ = messages.detail;
  messagesBar_ = messages.bar;
  messagesCard_ = messages.frame;
  stack->addLayout(cards);

  catchUp_ = caption(LibraryText::kCatchUpNote, content);
  stack->addWidget(catchUp_);
  // Each error is a row of its own: the warning symbol and the text, in orange.
  const auto errorRow = [content](QLabel*& error) {
    auto* row = new QWidget(content);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(4);
    auto* icon = new QLabel(row);
    icon->setPixmap(symbolIcon("exclamationmark.triangle.fill", kWarningOrange).pixmap(12, 12));
    line->addWidget(icon, 0, Qt::AlignTop);
    error = caption({}, row, false);
    error->setStyleSheet(kOrange);
    line->addWidget(error, 1);
    return row;
  };
  for (QLabel** error : {&documentsError_, &messagesError_}) stack->addWidget(errorRow(*error));

  recent_ = new QWidget(content);
  recentRows_ = new QVBoxLayout(recent_);
  recentRows_->setContentsMargins(0, 0, 0, 0);
  recentRows_->setSpacing(8);
  recentRows_->addWidget(heading("Recently indexed", recent_));
  stack->addWidget(recent_);

  chats_ = new QWidget(content);
  chatRows_ = new QVBoxLayout(chats_);
  chatRows_->setContentsMargins(0, 0, 0, 0);
  chatRows_->setSpacing(8);
  chatRows_->addWidget(heading("Active conversations", chats_));
  stack->addWidget(chats_);

  auto* all = new QVBoxLayout;
  all->setSpacing(8);
  all->addWidget(heading("All documents", content));
  auto* everything = caption({}, content);
  all->addWidget(everything);
  // Names the root's own folder, once the browser knows it.
  auto nameRoot = [this, everything] {
    // Falls back to the document root while the browser has no root, and to a general phrase if
    // there is neither. A path such as "/" has no file name, so the whole path is shown.
    const auto root = browser_->root() ? browser_->root() : browser_->documentRoot();
    const QString place = root ? text(root->filename().empty() ? root->string() : root->filename().string())
                               : QStringLiteral("your documents folder");
    everything->setText(
        "Everything in " + place +
        ". A green check means the assistant can answer about it — hover for details, double-click to "
        "open.");
  };
  nameRoot();
  // The label is the context object, so the connection ends when the label is deleted.
  connect(browser_.get(), &DocumentBrowserModel::changed, everything, nameRoot);
  // A file the desktop could not open says why here, beside the list it was opened from.
  QWidget* openProblemRow = errorRow(openProblem_);
  all->addWidget(openProblemRow);
  openProblemRow->hide();
  connect(browser_.get(), &DocumentBrowserModel::changed, openProblemRow, [this, openProblemRow] {
    const QString problem = text(browser_->openProblem());
    // The browser signals many kinds of change. Without this check an error already on show would
    // scroll the page back to itself each time.
    if (problem == openProblem_->text() && openProblemRow->isHidden() == problem.isEmpty()) return;
    openProblem_->setText(problem);
    openProblemRow->setVisible(!problem.isEmpty());
    if (!problem.isEmpty()) ensureWidgetVisible(openProblemRow);
  });
  browserView_ =
      new DocumentBrowserView(*browser_, services_.defaults, *thumbnails_, services_.browser.main, content);
  browserView_->setMinimumHeight(300);
  browserView_->resize(browserView_->width(), 380);
  all->addWidget(browserView_, 1);
  stack->addLayout(all, 1);
  // The scroll area takes ownership of the content here, after its layout is complete.
  setWidget(content);

  connect(&services_.monitor, &IndexMonitor::changed, this, [this] { update(); });
  // A hover card is a window of its own: when the tab scrolls it would stay behind, beside
  // whatever moved under it.
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
    // Cards can belong to recent rows as well as to the browser's views. The grid or the table may
    // not exist, hence the null checks.
    for (DocumentRowWidget* row : documentRows()) row->dismissCard();
    if (browserView_->grid() != nullptr) browserView_->grid()->support().dismiss();
    if (browserView_->table() != nullptr) browserView_->table()->support().dismiss();
  });
  // The desktop's refresh key does what pulling to refresh does elsewhere.
  auto* refreshKey = new QShortcut(QKeySequence::Refresh, this);
  connect(refreshKey, &QShortcut::activated, this, [this] { services_.monitor.refresh(); });
  // Fills the widgets at once instead of leaving them blank until the monitor's first signal.
  update();
}

// Members are destroyed before the base class deletes its child widgets. Left to that order, the
// views would outlive the model and store they refer to.
LibraryView::~LibraryView() {
  // The views hold references into the browser model and the thumbnails: they go first.
  delete takeWidget();
}

void LibraryView::showEvent(QShowEvent* event) {
  QScrollArea::showEvent(event);
  // Runs on every show, so start is called again each time the tab comes back.
  services_.monitor.start();
}

// Hides QWidget::update and does something else: it refreshes the contents, not just the painting.
// All texts come from the same facts and the same moment, so they agree with each other.
void LibraryView::update() {
  const LibraryFacts facts = LibraryFacts::of(services_.monitor);
  const LibraryText words{services_.dates ? *services_.dates : libraryRelativeFormatter(),
                          services_.clock.wallNow()};
  status_->setText(text(words.statusLine(facts)));
  // The sign and the button share a place in the header, and exactly one of them is shown.
  indexing_->setVisible(facts.isIndexing);
  checkNow_->setVisible(!facts.isIndexing);

  documentsCount_->setText(text(words.documentsCount(facts)));
  documentsDetail_->setText(text(words.documentsDetail(facts)));
  setBar(documentsBar_, words.documentsProgress(facts));
  messagesCount_->setText(text(words.messagesCount(facts)));
  messagesDetail_->setText(text(words.messagesDetail(facts)));
  setBar(messagesBar_, words.messagesProgress(facts));

  catchUp_->setVisible(LibraryText::showsCatchUpNote(facts.status));
  const auto& status = facts.status;
  const auto documentsProblem = LibraryText::documentsProblem(status);
  documentsError_->parentWidget()->setVisible(documentsProblem.has_value());
  if (documentsProblem) documentsError_->setText(text(*documentsProblem));
  const bool messagesShown = showsMessages();
  messagesCard_->setVisible(messagesShown);
  // The messages error needs both an error and messages being shown, so its text may be set below
  // while the row stays hidden.
  messagesError_->parentWidget()->setVisible(messagesShown && status.messagesError.has_value());
  if (status.messagesError) messagesError_->setText("Messages: " + text(*status.messagesError));

  // Rows are rebuilt only when what they show changed, so that a poll does not take the row
  // (and its hover card) from under the pointer.
  std::vector<std::string> times;
  // The time texts are relative to now and can change while the documents do not, so they are
  // compared as well. A document without a date gets an empty text, keeping times and documents at
  // matching positions.
  for (const IndexStatus::Item& item : status.recentDocuments)
    times.push_back(item.modified ? words.dates.format(*item.modified, words.now) : std::string());
  if (status.recentDocuments != shownDocuments_ || times != shownDocumentTimes_) {
    clearRows(recentRows_);
    for (size_t i = 0; i < status.recentDocuments.size(); ++i)
      recentRows_->addWidget(new DocumentRowWidget(status.recentDocuments[i], *browser_, *thumbnails_,
                                                   services_.browser.main, times[i], recent_));
    // Remembered only after a rebuild, so the next call compares with what the rows really show.
    shownDocuments_ = status.recentDocuments;
    shownDocumentTimes_ = std::move(times);
  }
  recent_->setVisible(!status.recentDocuments.empty());
  // The finished rows are compared instead of the raw status, so a change that does not alter them
  // causes no rebuild.
  const auto chats = words.chatRows(status);
  if (chats != shownChats_) {
    clearRows(chatRows_);
    for (const LibraryText::ChatRow& chat : chats) chatRows_->addWidget(chatRow(chat, chats_));
    shownChats_ = chats;
  }
  // The rows are kept up to date even while messages are not shown; only the section is hidden.
  chats_->setVisible(messagesShown && !status.recentChats.empty());
}

QString LibraryView::statusLine() const { return status_->text(); }
QString LibraryView::documentsCount() const { return documentsCount_->text(); }
QString LibraryView::documentsDetail() const { return documentsDetail_->text(); }
std::optional<double> LibraryView::documentsBar() const { return barValue(documentsBar_); }
bool LibraryView::showsChats() const { return !chats_->isHidden(); }

// Messages are shown if no messageEngine function was supplied. Otherwise it is asked on each
// call, so the answer can change between updates.
bool LibraryView::showsMessages() const { return !services_.messageEngine || services_.messageEngine(); }

QString LibraryView::messagesCount() const { return messagesCount_->text(); }
QString LibraryView::messagesDetail() const { return messagesDetail_->text(); }
std::optional<double> LibraryView::messagesBar() const { return barValue(messagesBar_); }
bool LibraryView::showsCatchUpNote() const { return !catchUp_->isHidden(); }
bool LibraryView::showsIndexing() const { return !indexing_->isHidden(); }

// Only rows on show count: documents first, then messages, then the file that could not be opened.
QStringList LibraryView::errorLines() const {
  QStringList lines;
  for (const QLabel* error : {documentsError_, messagesError_, openProblem_})
    if (!error->parentWidget()->isHidden()) lines << error->text();
  return lines;
}

QList<DocumentRowWidget*> LibraryView::documentRows() const {
  QList<DocumentRowWidget*> rows;
  // Starts at 1 because item 0 is the heading, as clearRows also assumes.
  for (int i = 1; i < recentRows_->count(); ++i)
    if (auto* row = qobject_cast<DocumentRowWidget*>(recentRows_->itemAt(i)->widget())) rows << row;
  return rows;
}

QStringList LibraryView::chatRowTexts() const {
  QStringList rows;
  for (int i = 1; i < chatRows_->count(); ++i) {
    QWidget* row = chatRows_->itemAt(i)->widget();
    QStringList parts;
    // A label with a picture contributes its object name, the symbol; the others contribute their
    // text. A chat without a last entry simply yields a shorter line.
    for (QLabel* label : row->findChildren<QLabel*>())
      parts << (label->pixmap().isNull() ? label->text() : label->objectName());
    rows << parts.join(' ');
  }
  return rows;
}

}  // namespace halyard
