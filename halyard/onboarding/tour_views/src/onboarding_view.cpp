/*
 * Turns change signals from the controller, model, settings, index and permissions into page
 * builds, with several signals in one event loop turn merged into one build. A build first settles
 * the Messages step's state, then creates a new widget tree and swaps it for the old one. The
 * buttons of the current page are kept beside it, so that the footer and the Return key work from
 * the same list. The host owns the controller, which the view holds only by reference, so their
 * order of creation and destruction matters.
 */
#include "halyard/onboarding/tour_views/onboarding_view.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>

#include <algorithm>
#include <initializer_list>
#include <QKeyEvent>
#include <QMetaObject>

#include "halyard/base/foundation/app_quit.h"
#include "halyard/onboarding/tour_views/folder_chooser.h"
#include "halyard/onboarding/access_views/messages_access_views.h"
#include "halyard/onboarding/tour/model_page.h"
#include "halyard/onboarding/access_views/tour_look.h"
#include "halyard/onboarding/tour_views/tour_widgets.h"
#include "halyard/onboarding/tour/tour_wrapup.h"

namespace halyard {

OnboardingView::OnboardingView(OnboardingController& controller, TourViewServices services, QWidget* parent)
    : QWidget(parent), controller_(controller), services_(std::move(services)), layout_(new QVBoxLayout(this)) {
  layout_->setContentsMargins(0, 0, 0, 0);
  // Empty callbacks get their defaults here, once, so the page builders can call these three
  // without checking. hotKey is left alone, since its absence has a meaning of its own in
  // readyContent.
  if (!services_.quit) services_.quit = [] { quitApp(); };
  if (!services_.openDatabaseFolder)
    services_.openDatabaseFolder = [&paths = services_.paths] { openMessagesDatabaseFolder(paths); };
  if (!services_.chooseFolders)
    services_.chooseFolders = [this, &settings = services_.settings] { chooseFoldersToExclude(this, settings); };

  // A page is rebuilt only for what it shows, so that a download's progress or the index
  // polling does not take the focus from a page that does not show them.
  const auto onSteps = [this](std::initializer_list<OnboardingStep> steps) {
    // The step is compared when the signal arrives, not when it is connected, so one connection
    // serves the whole tour. The list is copied into a vector because an initializer_list does not
    // keep its elements alive beyond the call.
    return [this, steps = std::vector<OnboardingStep>(steps)] {
      if (std::ranges::find(steps, controller_.step()) != steps.end()) scheduleRebuild();
    };
  };
  connect(&controller_, &OnboardingController::stepChanged, this, &OnboardingView::scheduleRebuild);
  connect(&services_.model, &TourModel::changed, this, [this] {
    const OnboardingStep step = controller_.step();
    // unsupported_ describes the page on screen and unsupportedReason the model's new state;
    // testing both catches the way into the unsupported page as well as the way out. On the
    // welcome step, for example, download progress meets none of the conditions and the page
    // stays.
    if (unsupported_ || unsupportedReason(services_.model.state()) || step == OnboardingStep::model ||
        step == OnboardingStep::indexing)
      scheduleRebuild();
  });
  connect(&services_.settings, &SettingsStore::changed, this,
          onSteps({OnboardingStep::documents, OnboardingStep::messages}));
  connect(&services_.index, &IndexMonitor::changed, this, onSteps({OnboardingStep::indexing, OnboardingStep::ready}));
  connect(&services_.permissions, &PermissionMonitor::changed, this, [this] {
    // messages_ exists only during the Messages step, so it also serves as the test for that step.
    // It must learn of the change before the page is rebuilt from it.
    if (!messages_) return;
    messages_->accessChanged();
    scheduleRebuild();
  });
  rebuild();
}

OnboardingView::~OnboardingView() = default;

// The flag merges bursts: three signals before the next event loop turn queue one call. A direct
// rebuild() clears the flag, and the call already queued then finds nothing to do.
void OnboardingView::scheduleRebuild() {
  if (rebuildQueued_) return;
  rebuildQueued_ = true;
  QMetaObject::invokeMethod(this, [this] {
    if (rebuildQueued_) rebuild();
  }, Qt::QueuedConnection);
}

void OnboardingView::rebuild() {
  rebuildQueued_ = false;
  // The Messages state lives as long as the step: it survives rebuilds within the step, so shown()
  // runs once per visit, and leaving drops it. This has to come before buildPage, which
  // dereferences messages_.
  if (controller_.step() != OnboardingStep::messages) {
    messages_.reset();
  } else if (!messages_) {
    messages_ = std::make_unique<MessagesPage>(controller_, services_.settings, services_.permissions, services_.paths);
    messages_->shown();
  }
  QWidget* next = buildPage();
  if (page_) {
    layout_->removeWidget(page_);
    page_->hide();
    // The old page may still be on the call stack, for instance when rebuild() is called from one
    // of its signals, so its deletion waits for the event loop. Hiding it avoids showing two pages
    // meanwhile.
    page_->deleteLater();
  }
  page_ = next;
  layout_->addWidget(page_);
  // shownStep_ is empty for the very first page, which therefore appears without a fade.
  if (shownStep_ && *shownStep_ != controller_.step()) fadeIn(page_);
  shownStep_ = controller_.step();
}

void OnboardingView::fadeIn(QWidget* page) {
  auto* effect = new QGraphicsOpacityEffect(page);
  effect->setOpacity(0);
  page->setGraphicsEffect(effect);
  // No start value is set, so the animation begins at the opacity of 0 given to the effect above.
  // The page is parent to the animation, so a page replaced in mid-fade takes it along.
  auto* fade = new QPropertyAnimation(effect, "opacity", page);
  fade->setDuration(150);
  fade->setEasingCurve(QEasingCurve::InOutQuad);
  fade->setEndValue(1.0);
  // Without the effect the page draws directly again once it is fully shown.
  connect(fade, &QPropertyAnimation::finished, page, [page] { page->setGraphicsEffect(nullptr); });
  fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void OnboardingView::keyPressEvent(QKeyEvent* event) {
  if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) {
    QWidget::keyPressEvent(event);
    return;
  }
  if (const TourButton* button = defaultButton(buttons_)) {
    auto press = button->press;  // the press may replace the buttons
    if (press) press();
  }
}

QWidget* OnboardingView::buildPage() {
  // An unsupported page does not fill the list again, so Return finds no button to press there.
  buttons_.clear();
  const auto reason = unsupportedReason(services_.model.state());
  unsupported_ = reason.has_value();
  if (reason) return unsupportedPage(*reason);

  const OnboardingStep step = controller_.step();
  PageHeader header = pageHeader(step, controller_.hasMessageEngine());
  switch (step) {
    case OnboardingStep::welcome:
      return stepPage(header, nullptr, welcomeButtons(controller_));
    case OnboardingStep::howItWorks:
      return stepPage(header, howItWorksContent(), howItWorksButtons(controller_));
    case OnboardingStep::model: {
      const ModelState& state = services_.model.state();
      // This step's subtitle depends on the model's state and the recommendation, so it replaces
      // the one from pageHeader.
      header.subtitle = ModelPage::subtitle(state, services_.model.recommendation());
      return stepPage(header, modelContent(), ModelPage::buttons(state, services_.model, controller_));
    }
    case OnboardingStep::documents:
      return stepPage(header, documentsContent(), DocumentsPage::buttons(controller_));
    case OnboardingStep::messages:
      return stepPage(header, messagesContent(), messages_->buttons());
    case OnboardingStep::indexing:
      return stepPage(header, indexingContent(), IndexingPage::buttons(controller_));
    case OnboardingStep::ready:
      return stepPage(header, readyContent(), ReadyPage::buttons(controller_));
  }
  return stepPage(header, nullptr, {});
}

QWidget* OnboardingView::stepPage(const PageHeader& header, QWidget* content, std::vector<TourButton> buttons) {
  // Stored first, because the footer is built from the member and not from the parameter, which is
  // empty after the move.
  buttons_ = std::move(buttons);
  auto* footer = new WizardFooter(controller_, buttons_);
  return new OnboardingPage(header, content, footer, this);
}

QWidget* OnboardingView::unsupportedPage(const std::string& reason) {
  auto* page = new QWidget(this);
  auto* outer = new QHBoxLayout(page);
  auto* column = new QWidget(page);
  // Leaves 460 for the text after the 40 wide margins on either side.
  column->setMaximumWidth(460 + 2 * 40);
  outer->addWidget(column);
  auto* stack = new QVBoxLayout(column);
  stack->setContentsMargins(40, 40, 40, 40);
  stack->setSpacing(12);
  stack->addStretch(1);
  stack->addWidget(symbolLabel(UnsupportedPage::kSymbol, 44, QColor(0xF0, 0x8A, 0x00), column), 0, Qt::AlignHCenter);
  QLabel* title = styledText(QString::fromUtf8(UnsupportedPage::kTitle), TextStyle::largeTitle, false, column);
  title->setAlignment(Qt::AlignHCenter);
  stack->addWidget(title);
  QLabel* why = styledText(QString::fromStdString(reason), TextStyle::callout, true, column);
  why->setAlignment(Qt::AlignHCenter);
  stack->addWidget(why);
  stack->addStretch(1);
  // The quit button is no default: Return must not end the app by accident.
  const TourButton quit{UnsupportedPage::kQuit, ButtonStyle::prominent, false, true, services_.quit};
  stack->addWidget(tourButton(quit, column), 0, Qt::AlignHCenter);
  return page;
}

OnboardingHost::OnboardingHost(Services services, bool replay, std::function<void(std::optional<std::string>)> finish,
                               QWidget* parent)
    : QWidget(parent),
      controller_(std::make_unique<OnboardingController>(
          OnboardingController::Services{services.defaults, services.bus, services.effects}, replay)) {
  // Both ways out end in the same callback: plain completion passes nothing, a picked suggestion
  // passes its question. Each lambda holds its own copy of finish, which may be empty.
  controller_->onComplete = [finish] {
    if (finish) finish(std::nullopt);
  };
  controller_->onSuggestion = [finish](const std::string& question) {
    if (finish) finish(question);
  };
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = new OnboardingView(*controller_, std::move(services.views), this);
  layout->addWidget(view_);
  // Gives the view the keyboard focus, so that Return can reach its keyPressEvent without a click
  // first.
  view_->setFocus();
}

// Left to Qt, the view would be deleted by the QWidget base destructor, which runs after
// controller_ has been destroyed, and would for that time hold a dangling reference.
OnboardingHost::~OnboardingHost() {
  // The view follows the controller: it goes first.
  delete view_;
}

}  // namespace halyard
