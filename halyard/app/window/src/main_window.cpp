/*
 * Builds the main window as a stack of two pages, the tabs and the tour's host, and keeps it in
 * step with HalyardApp. The app object owns the current tab and the tour's state: a tab click
 * writes to it, and its change signals come back through followTab and followOnboarding. Views
 * come from the factories in parts_, with a built-in widget where a factory is empty. Tab changes,
 * tour changes and showEvent all end in maybeRunChatTasks, which lets the chat tasks through once
 * per window.
 */
#include "halyard/app/window/main_window.h"

#include <QLabel>
#include <QStatusBar>

#include <QCloseEvent>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTabWidget>
#include <QToolBar>
#include <QVBoxLayout>

#include "halyard/base/foundation/app_quit.h"
#include "halyard/app/window/chat_stand_in.h"

namespace halyard {

namespace {

// The parent owns the label, and disabling it makes the text draw greyed.
QWidget* placeholder(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  label->setEnabled(false);
  return label;
}

}  // namespace

// The app, bus and updater in parts_ are used for as long as the window lives, so they must
// outlive it.
MainWindow::MainWindow(Parts parts, QWidget* parent) : QMainWindow(parent), parts_(std::move(parts)) {
  setObjectName(QStringLiteral("main"));
  setWindowTitle(QStringLiteral("Bramble"));
  resize(kWidth, kHeight);
  setMinimumSize(kMinimumWidth, kMinimumHeight);
  // Closing only hides the window: its state and the running turn stay.
  setAttribute(Qt::WA_DeleteOnClose, false);

  root_ = new QStackedWidget(this);
  tabs_ = new QTabWidget(root_);
  tabs_->setDocumentMode(true);

  auto* chat = new QWidget(tabs_);
  auto* chatLayout = new QVBoxLayout(chat);
  chatLayout->setContentsMargins(0, 0, 0, 0);
  chatLayout->setSpacing(0);
  if (parts_.chatBanners) chatLayout->addWidget(parts_.chatBanners(chat));
  // Stretch 1 gives the chat view the height the banners leave.
  chatLayout->addWidget(parts_.chatView ? parts_.chatView(chat) : new ChatStandIn(parts_.app.store(), parts_.bus, chat), 1);
  tabs_->addTab(chat, QIcon::fromTheme(QStringLiteral("mail-message")), QStringLiteral("Chat"));
  tabs_->addTab(parts_.libraryView ? parts_.libraryView(tabs_)
                                   : placeholder(QStringLiteral("The library shows your indexed documents here."), tabs_),
                QIcon::fromTheme(QStringLiteral("folder-documents")), QStringLiteral("Library"));
  root_->addWidget(tabs_);

  setCentralWidget(root_);

  // Must come before followOnboarding() below, which uses toolbar_.
  buildToolbar();
  buildMenus();

  // Connected after the tabs are added: the first addTab makes index 0 current and emits
  // currentChanged, which would overwrite a Library choice already held by the app.
  connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
    parts_.app.setTab(index == 1 ? AppTab::library : AppTab::chat);
    maybeRunChatTasks();
  });
  connect(&parts_.app, &HalyardApp::tabChanged, this, &MainWindow::followTab);
  connect(&parts_.app, &HalyardApp::showOnboardingChanged, this, &MainWindow::followOnboarding);
  // The signals report later changes only, so the present state is fetched once here.
  followTab();
  followOnboarding();

  // A keyring prompt names no app: the window says beforehand that Bramble asks, and why.
  secretsNotice_ = new QLabel(this);
  secretsNotice_->setObjectName(QStringLiteral("secretsNotice"));
  secretsNotice_->setWordWrap(true);
  secretsNotice_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  statusBar()->addWidget(secretsNotice_, 1);
  // Hidden until the first notice; secretsNotice() takes a hidden bar to mean there is none.
  statusBar()->hide();
  secretsNotices_ = parts_.bus.subscribe(std::string(notifications::secretsNotice), [this](const QVariantMap& info) {
    secretsNotice_->setText(info.value(QStringLiteral("text")).toString());
    statusBar()->show();
  });
}

MainWindow::~MainWindow() = default;

// isHidden() reads the bar's own flag, not whether it is on screen, so a notice that arrives while
// the window is hidden can still be read.
QString MainWindow::secretsNotice() const { return statusBar()->isHidden() ? QString() : secretsNotice_->text(); }

void MainWindow::buildToolbar() {
  toolbar_ = addToolBar(QStringLiteral("Main"));
  QToolBar* toolbar = toolbar_;
  toolbar->setObjectName(QStringLiteral("mainToolbar"));
  toolbar->setMovable(false);
  toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  // The expanding spacer takes the free width and pushes what follows to the far end.
  auto* spacer = new QWidget(toolbar);
  spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  toolbar->addWidget(spacer);
  if (parts_.phoneIndicator) toolbar->addWidget(parts_.phoneIndicator(toolbar));
  settings_ = toolbar->addAction(QIcon::fromTheme(QStringLiteral("preferences-system")), QStringLiteral("Settings"));
  settings_->setToolTip(QStringLiteral("Choose what the assistant can see"));
  connect(settings_, &QAction::triggered, this, [this] {
    if (parts_.openSettings) parts_.openSettings();
  });
}

void MainWindow::buildMenus() {
  QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
  newConversation_ = file->addAction(QStringLiteral("New Conversation"));
  newConversation_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
  connect(newConversation_, &QAction::triggered, this, [this] { parts_.app.store().newConversation(); });
  file->addSeparator();
  quit_ = file->addAction(QIcon::fromTheme(QStringLiteral("application-exit")), QStringLiteral("Quit Bramble"));
  quit_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  // Lets the shortcut work while another window of the app, such as Settings, is active.
  quit_->setShortcutContext(Qt::ApplicationShortcut);
  // Closing the window would not do here, since closeEvent just hides it.
  connect(quit_, &QAction::triggered, this, [] { quitApp(); });

  QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
  checkForUpdates_ = help->addAction(QStringLiteral("Check for Updates\u2026"));
  checkForUpdates_->setEnabled(parts_.updater.canCheck());
  connect(&parts_.updater, &UpdaterModel::canCheckChanged, this,
          [this] { checkForUpdates_->setEnabled(parts_.updater.canCheck()); });
  connect(checkForUpdates_, &QAction::triggered, this, [this] { parts_.updater.checkForUpdates(); });

  welcomeTour_ = help->addAction(QStringLiteral("Welcome Tour"));
  welcomeTour_->setEnabled(static_cast<bool>(parts_.onboardingView));
  // Nothing is opened here: replayTour() changes the app's state, and followOnboarding() answers
  // the signal.
  connect(welcomeTour_, &QAction::triggered, this, [this] { parts_.app.replayTour(); });

  help->addSeparator();
  about_ = help->addAction(QStringLiteral("About Bramble"));
  connect(about_, &QAction::triggered, this, [this] {
    QMessageBox::about(this, QStringLiteral("About Bramble"),
                       QStringLiteral("<b>Bramble</b><p>A private assistant for your documents. The model, the index "
                                      "and your conversations stay on this computer.</p>"));
  });
}

// The index check ends the echo: setCurrentIndex emits currentChanged, whose handler calls setTab
// with the value the app already holds.
void MainWindow::followTab() {
  const int index = parts_.app.tab() == AppTab::library ? 1 : 0;
  if (tabs_->currentIndex() != index) tabs_->setCurrentIndex(index);
}

// Builds the host when the tour starts and drops it when the tour ends. A repeated signal during
// the tour finds onboarding_ set and keeps the same host.
void MainWindow::followOnboarding() {
  // The tour takes the window's place; the tabs, their toolbar and their tasks are away meanwhile.
  toolbar_->setVisible(!parts_.app.showOnboarding());
  if (parts_.app.showOnboarding()) {
    if (!onboarding_) {
      onboarding_ = parts_.onboardingView ? parts_.onboardingView(root_)
                                          : placeholder(QStringLiteral("Welcome to Bramble."), root_);
      root_->addWidget(onboarding_);
    }
    root_->setCurrentWidget(onboarding_);
  } else {
    root_->setCurrentWidget(tabs_);
    if (onboarding_) {
      // The tour ends from inside one of its own buttons: the host goes once that call returns.
      root_->removeWidget(onboarding_);
      // removeWidget leaves the host a child of root_, so it is hidden until its deletion comes.
      onboarding_->hide();
      onboarding_->deleteLater();
      // Cleared before the deferred deletion runs, so a replay in between builds a new host
      // instead of picking up the dying one.
      onboarding_ = nullptr;
    }
  }
  // The end of the tour can be the first time the chat is seen.
  maybeRunChatTasks();
}

void MainWindow::maybeRunChatTasks() {
  // Whichever condition is met last must call this again; that is why the tab, tour and show paths
  // each do.
  if (chatTasksRan_ || !isVisible() || parts_.app.showOnboarding() || parts_.app.tab() != AppTab::chat) return;
  // Set before the callback, so a call that comes back here from inside it does not run the tasks
  // twice.
  chatTasksRan_ = true;
  if (parts_.chatTabShown) parts_.chatTabShown();
}

// Qt marks the widget visible before it sends this event, so isVisible() already holds in
// maybeRunChatTasks(). Show events repeat after each hide, hence the flag for firstShown, which
// runs ahead of the chat tasks.
void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (!shownBefore_) {
    shownBefore_ = true;
    if (parts_.firstShown) parts_.firstShown();
  }
  maybeRunChatTasks();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  hide();
}

}  // namespace halyard
