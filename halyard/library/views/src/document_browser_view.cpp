/*
 * Builds the browser panel: a toolbar with folder crumbs, a busy bar, mode buttons and refresh,
 * above a stack that holds an error page, the icon grid and, once list mode is chosen, the table.
 * Clicks on crumbs and refresh go to the model, and its changed() signal comes back to redo the
 * toolbar and pick the page, so those handlers draw nothing themselves. The grid and the table
 * share entries_. The chosen mode is kept in the defaults and read back on construction.
 */
#include "halyard/library/views/document_browser_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "halyard/library/views/entry_views.h"
#include "halyard/library/views/symbols.h"

namespace halyard {

namespace {

// kList is compared with the stored setting at start, so changing the word would drop a saved
// choice of the list; kIcons is only written.
constexpr const char* kIcons = "icons";
constexpr const char* kList = "list";

QToolButton* flatButton(const QIcon& icon, const QString& tooltip, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setIcon(icon);
  button->setToolTip(tooltip);
  button->setAutoRaise(true);
  return button;
}

}  // namespace

// The mode is set straight from the defaults, not through setViewMode(), which needs the buttons
// and the stack built further down.
DocumentBrowserView::DocumentBrowserView(DocumentBrowserModel& model, Defaults& defaults,
                                         ThumbnailStore& thumbnails, MainExecutor& main, QWidget* parent)
    : QWidget(parent),
      model_(model),
      defaults_(defaults),
      thumbnails_(thumbnails),
      main_(main),
      entries_(model) {
  setObjectName("documentBrowser");
  setMinimumHeight(300);
  // A stored value other than the two modes counts as none.
  if (defaults_.string(defaults_keys::libraryViewMode) == std::string(kList)) mode_ = ViewMode::list;

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* toolbar = new QWidget(this);
  auto* row = new QHBoxLayout(toolbar);
  row->setContentsMargins(10, 7, 10, 7);
  row->setSpacing(2);
  crumbs_ = new QHBoxLayout;
  crumbs_->setSpacing(2);
  row->addLayout(crumbs_);
  row->addStretch(1);
  progress_ = new QProgressBar(toolbar);
  // A minimum and maximum of 0 make Qt draw a busy bar without a percentage.
  progress_->setRange(0, 0);
  progress_->setFixedSize(60, 10);
  progress_->setTextVisible(false);
  progress_->hide();
  row->addWidget(progress_);

  modes_ = new QButtonGroup(this);
  modes_->setExclusive(true);
  QToolButton* icons = flatButton(symbolIcon("square.grid.2x2"), "Icon view", toolbar);
  QToolButton* list = flatButton(symbolIcon("list.bullet"), "List view", toolbar);
  icons->setObjectName("iconViewButton");
  list->setObjectName("listViewButton");
  for (QToolButton* b : {icons, list}) {
    b->setCheckable(true);
    row->addWidget(b);
  }
  // The ids are the ViewMode values themselves: the click handler casts the id back, and
  // button(id) finds the button for a mode.
  modes_->addButton(icons, static_cast<int>(ViewMode::icons));
  modes_->addButton(list, static_cast<int>(ViewMode::list));
  // idClicked comes from clicks, not from setChecked(), so the setChecked() inside setViewMode()
  // does not lead back here.
  connect(modes_, &QButtonGroup::idClicked, this, [this](int id) { setViewMode(static_cast<ViewMode>(id)); });

  refresh_ = flatButton(symbolIcon("arrow.clockwise"), "Refresh this folder", toolbar);
  refresh_->setObjectName("refreshFolderButton");
  connect(refresh_, &QToolButton::clicked, this, [this] { model_.refresh(); });
  row->addWidget(refresh_);
  layout->addWidget(toolbar);

  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  layout->addWidget(divider);

  // The first page added becomes current, here the error page, until showContent() at the end of
  // the constructor puts the right one in front.
  stack_ = new QStackedWidget(this);
  errorPage_ = new QWidget(stack_);
  errorPage_->setMinimumHeight(120);
  auto* errorRow = new QHBoxLayout(errorPage_);
  errorRow->addStretch(1);
  auto* warning = new QLabel(errorPage_);
  warning->setPixmap(symbolIcon("exclamationmark.triangle.fill", kWarningOrange).pixmap(14, 14));
  error_ = new QLabel(errorPage_);
  error_->setObjectName("browserError");
  error_->setStyleSheet("color: #e67e22;");
  errorRow->addWidget(warning);
  errorRow->addWidget(error_);
  errorRow->addStretch(1);
  stack_->addWidget(errorPage_);
  grid_ = new DocumentGridView(entries_, model_, thumbnails_, main_, stack_);
  stack_->addWidget(grid_);
  layout->addWidget(stack_, 1);

  connect(&model_, &DocumentBrowserModel::changed, this, [this] {
    rebuildToolbar();
    showContent();
  });
  modes_->button(static_cast<int>(mode_))->setChecked(true);
  rebuildToolbar();
  showContent();
}

// Saves the mode only when it differs, yet checks the button each time, so a call from code leaves
// the toolbar agreeing with mode_. While the model has an error, the error page stays and the new
// mode shows at the first showContent() without one.
void DocumentBrowserView::setViewMode(ViewMode mode) {
  if (mode != mode_) {
    mode_ = mode;
    defaults_.setString(defaults_keys::libraryViewMode, mode == ViewMode::list ? kList : kIcons);
  }
  modes_->button(static_cast<int>(mode_))->setChecked(true);
  showContent();
}

void DocumentBrowserView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Until a folder is shown, every appearance tries the root again.
  model_.openRoot();
}

void DocumentBrowserView::rebuildToolbar() {
  // A crumb's own click can lead here, so the old buttons go once their signals are done.
  while (QLayoutItem* item = crumbs_->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      // deleteLater() waits for the event loop, so the button is hidden now or it would linger
      // beside the new crumbs.
      widget->hide();
      widget->deleteLater();
    }
    // takeAt() hands the layout item to the caller, and deleting it leaves the widget it held
    // alone.
    delete item;
  }
  const auto crumbs = model_.breadcrumbs();
  for (size_t i = 0; i < crumbs.size(); ++i) {
    const auto& [label, folder] = crumbs[i];
    // Three crumbs give five layout items: button, chevron, button, chevron, button.
    // crumbButtons() skips the chevrons by their type.
    if (i > 0) {
      auto* chevron = new QLabel(this);
      chevron->setPixmap(symbolIcon("chevron.right").pixmap(10, 10));
      crumbs_->addWidget(chevron);
    }
    auto* button = new QToolButton(this);
    button->setText(QString::fromStdString(label));
    button->setAutoRaise(true);
    const bool last = i + 1 == crumbs.size();
    QFont font = button->font();
    font.setBold(last);
    button->setFont(font);
    button->setEnabled(!last);
    // The folder is copied into the handler because crumbs ends with this function.
    connect(button, &QToolButton::clicked, this, [this, target = folder] { model_.open(target); });
    crumbs_->addWidget(button);
  }
  progress_->setVisible(model_.isLoading());
}

// An error wins over either mode and leaves an existing table as it is. The table is built on
// first need, while the grid exists from the start.
void DocumentBrowserView::showContent() {
  if (model_.error()) {
    error_->setText(QString::fromStdString(*model_.error()));
    stack_->setCurrentWidget(errorPage_);
    return;
  }
  if (mode_ == ViewMode::list) {
    if (!table_) {
      table_ = new DocumentTableView(entries_, model_, thumbnails_, main_, stack_);
      stack_->addWidget(table_);
    }
    stack_->setCurrentWidget(table_);
    return;
  }
  // The table's selection and sort order start over the next time the list is chosen.
  if (table_) {
    // removeWidget() takes the page out without deleting it; clearing table_ makes the next choice
    // of the list build a new one.
    stack_->removeWidget(table_);
    table_->deleteLater();
    table_ = nullptr;
  }
  stack_->setCurrentWidget(grid_);
}

QStringList DocumentBrowserView::crumbLabels() const {
  QStringList labels;
  for (QToolButton* b : crumbButtons()) labels << b->text();
  return labels;
}

QList<QToolButton*> DocumentBrowserView::crumbButtons() const {
  QList<QToolButton*> buttons;
  for (int i = 0; i < crumbs_->count(); ++i)
    if (auto* b = qobject_cast<QToolButton*>(crumbs_->itemAt(i)->widget())) buttons << b;
  return buttons;
}

void DocumentBrowserView::paintEvent(QPaintEvent*) {
  // The panel lies on a faint rounded card, so that it reads as one piece inside the tab.
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The text colour at 4% opacity gives a faint contrast on light and dark palettes alike.
  QColor fill = palette().color(QPalette::Text);
  fill.setAlphaF(0.04f);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

bool DocumentBrowserView::showsError() const { return stack_->currentWidget() == errorPage_; }

// The label keeps its last text after an error has gone, so this has meaning only while
// showsError() is true.
QString DocumentBrowserView::errorText() const { return error_->text(); }

// isHidden() reads the bar's own flag, so the answer holds even while the window around it is not
// on screen.
bool DocumentBrowserView::showsProgress() const { return !progress_->isHidden(); }

}  // namespace halyard
