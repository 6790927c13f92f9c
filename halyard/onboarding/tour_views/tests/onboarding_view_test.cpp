/*
 * Drives the whole tour through its widgets and checks the outcome in the controller, the stored
 * defaults and the page on show. The fixture supplies a fake model and an index source that does
 * no work, and counts the callbacks the tour makes. A test usually sets the model or permission
 * state, opens a tour with host(), sends keys or clicks, and calls draw() before it looks at a
 * rebuilt page. Where background work is involved, settle() comes before draw().
 */
#include "halyard/onboarding/tour_views/onboarding_view.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "halyard/onboarding/tour/app_tour_effects.h"
#include "halyard/onboarding/access_views/messages_access_views.h"
#include "halyard/onboarding/tour_views/tour_widgets.h"
#include "halyard/base/settings/app_files.h"
#include "sources_fixture.h"
#include "testkit/halyard/widget_app.h"

namespace halyard {
namespace {

using namespace std::chrono_literals;
using Step = OnboardingStep;

// Answers at once with a default status and ignores the cancel flag, so the index monitor can run
// without a real index.
struct NoSource final : IndexSource {
  IndexStatus fetch(const common::CancelFlag*) override { return {}; }
};

class OnboardingViewTest : public ::testing::Test, protected SourcesFixture {
 protected:
  // Qt needs an application object before the first widget is made, so this runs ahead of each
  // test body.
  OnboardingViewTest() { testkit::widgetApp(); }

  // A tour opened at `step` (a first run), in a window of the app's size.
  std::unique_ptr<OnboardingHost> host(Step step, bool replay = false) {
    // The step reaches the tour through the stored defaults, so it has to be written before the
    // host is built. A second host in the same test overwrites it.
    defaults_.setString(defaults_keys::onboardingFarthestStep, rawValue(step));
    TourViewServices views{model_, store(), permissions(), index_, home_.paths(), [this] { ++quits_; },
                           [this] { ++opened_; }, [] {}, {}};
    // The choice is made once per host: a test that wants the real effects must fill appEffects_
    // before calling host().
    TourEffects& effects = appEffects_ ? static_cast<TourEffects&>(*appEffects_) : effects_;
    auto made = std::make_unique<OnboardingHost>(OnboardingHost::Services{defaults_, bus_, effects, views}, replay,
                                                 [this](std::optional<std::string> q) { finished_.push_back(q); });
    made->resize(720, 640);
    return made;
  }

  // Draws what changed since the last call.
  static void draw() { QCoreApplication::processEvents(); }

  // Labels are found whether visible or not, and one that holds a picture adds an empty string, so
  // tests look for a text with contains() and do not compare whole lists.
  static QStringList texts(QWidget* widget) {
    QStringList out;
    for (auto* label : widget->findChildren<QLabel*>()) out << label->text();
    return out;
  }
  // The titles of the page's buttons, in alphabetical order.
  static std::vector<std::string> buttonTitles(QWidget* widget) {
    std::vector<std::string> out;
    // Visibility is asked relative to the page, because most tests never show the window and
    // isVisible() would then be false for every button.
    for (auto* button : widget->findChildren<QPushButton*>())
      if (button->isVisibleTo(widget)) out.push_back(button->text().toStdString());
    std::ranges::sort(out);
    return out;
  }
  static bool hasButton(QWidget* widget, const std::string& title) {
    return std::ranges::count(buttonTitles(widget), title) > 0;
  }

  FakeTourModel model_;
  NoSource source_;
  // Declared after source_, which it is built on, and before appEffects_, which is built on it;
  // members are destroyed in reverse, so neither outlives what it refers to.
  IndexMonitor index_{{source_, workers_, main_, clock_}, 30s, 3s};
  std::unique_ptr<AppTourEffects> appEffects_;  // the app's effects on the real monitors, when set
  int helperStarts_ = 0;
  int quits_ = 0;
  int opened_ = 0;
  // One entry for each time a tour ended: nullopt for a plain finish, or the question that was
  // chosen.
  std::vector<std::optional<std::string>> finished_;
};

TEST_F(OnboardingViewTest, EveryPageBuildsWithItsFrame) {
  model_.setState(model_state::Ready{});
  const QString shots = qEnvironmentVariable("HALYARD_TOUR_SHOTS");  // pictures for a reviewer
  for (const auto& row : kOnboardingSteps) {
    SCOPED_TRACE(std::string(row.raw));
    auto tour = host(row.step);
    tour->show();
    draw();
    OnboardingView& view = tour->view();
    ASSERT_NE(view.page(), nullptr);
    EXPECT_TRUE(texts(view.page()).contains(QString::fromStdString(pageHeader(row.step).title)));
    EXPECT_EQ(hasButton(view.page(), "Back"), row.backAllowed);
    auto dots = view.page()->findChildren<ProgressDots*>();
    ASSERT_EQ(dots.size(), 1);
    EXPECT_EQ(dots.front()->accessibleName(), QString::fromStdString(progressLabel(row.step)));
    // Fails if any step falls back to its symbol, so each step needs a hero asset that loads.
    EXPECT_TRUE(static_cast<OnboardingPage*>(view.page())->showsHeroImage());
    const QImage picture = tour->grab().toImage();
    EXPECT_FALSE(picture.isNull());
    if (!shots.isEmpty()) picture.save(shots + "/" + QString::fromUtf8(row.raw.data(), row.raw.size()) + ".png");
  }
}

TEST_F(OnboardingViewTest, TheUnsupportedPageStandsOverAnyStepAndGoesAgain) {
  auto tour = host(Step::documents);
  model_.setState(model_state::UnsupportedHardware{"This computer has too little memory for the model."});
  draw();
  EXPECT_TRUE(tour->view().showsUnsupportedPage());
  EXPECT_TRUE(texts(tour->view().page()).contains("This computer has too little memory for the model."));
  EXPECT_EQ(buttonTitles(tour->view().page()), std::vector<std::string>{"Quit Bramble"});
  // The page's sole button is Quit, yet the Return key must not press it; quitting takes the real
  // click below.
  QTest::keyClick(&tour->view(), Qt::Key_Return);
  EXPECT_EQ(quits_, 0);  // Return does not quit
  QTest::mouseClick(tour->view().page()->findChild<QPushButton*>(), Qt::LeftButton);
  EXPECT_EQ(quits_, 1);
  if (!qEnvironmentVariable("HALYARD_TOUR_SHOTS").isEmpty())
    tour->grab().save(qEnvironmentVariable("HALYARD_TOUR_SHOTS") + "/unsupported.png");

  // Once the model leaves the unsupported state, the page that was covered returns. The step never
  // changed underneath, so the tour resumes at documents.
  model_.setState(model_state::Idle{});
  draw();
  EXPECT_FALSE(tour->view().showsUnsupportedPage());
  EXPECT_EQ(tour->controller().step(), Step::documents);
  EXPECT_TRUE(texts(tour->view().page()).contains("Your Documents"));
}

// Return acts by model state: it starts a needed download and stays, does nothing while the
// download is paused or the hardware is being checked, and moves on when a download is running or
// done.
TEST_F(OnboardingViewTest, ReturnOnTheModelStep) {
  struct Case {
    ModelState state;
    std::vector<std::string> calls;
    Step after;
  };
  const Case cases[] = {
      {model_state::NeedsDownload{4'000'000'000}, {"download"}, Step::model},
      {model_state::Paused{{1, 2, 0}}, {}, Step::model},
      {model_state::CheckingHardware{}, {}, Step::model},
      {model_state::Downloading{{1, 2, 3}}, {}, Step::documents},
      {model_state::Ready{}, {}, Step::documents},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.state));
    // The fake collects calls across cases, so the list is emptied before each one; the state is
    // set before the tour opens on it.
    model_.calls.clear();
    model_.setState(c.state);
    auto tour = host(Step::model);
    QTest::keyClick(&tour->view(), Qt::Key_Return);
    EXPECT_EQ(model_.calls, c.calls);
    EXPECT_EQ(tour->controller().step(), c.after);
  }
}

TEST_F(OnboardingViewTest, ReturnWalksTheFirstPagesAndFinishes) {
  auto tour = host(Step::welcome);
  QTest::keyClick(&tour->view(), Qt::Key_Return);
  draw();
  EXPECT_EQ(tour->controller().step(), Step::howItWorks);
  QTest::keyClick(&tour->view(), Qt::Key_Return);
  draw();
  EXPECT_EQ(tour->controller().step(), Step::model);

  // A second tour, opened at the last step, shares the defaults and finished_ with the first,
  // which is still open and has reported nothing.
  auto ready = host(Step::ready);
  QTest::keyClick(&ready->view(), Qt::Key_Return);
  EXPECT_EQ(finished_, (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_EQ(defaults_.integer(defaults_keys::onboardingCompletedVersion), 1);
}

TEST_F(OnboardingViewTest, ASuggestionLeavesTheTourWithItsQuestion) {
  auto tour = host(Step::ready, true);
  // The test goes to the last page itself and does not rely on the stored step, since this tour is
  // a replay.
  tour->controller().go(Step::ready, false);
  draw();
  auto suggestions = tour->view().page()->findChildren<QPushButton*>("suggestion");
  ASSERT_EQ(suggestions.size(), 3);
  QTest::mouseClick(suggestions[1], Qt::LeftButton);
  ASSERT_EQ(finished_.size(), 1u);
  // The button is read again after the click, so no draw() may come between: it could replace the
  // page and delete the button.
  EXPECT_EQ(suggestions[1]->accessibleName().toStdString(), finished_[0].value());
  EXPECT_EQ(defaults_.integer(defaults_keys::onboardingCompletedVersion), std::nullopt);  // a replay
}

TEST_F(OnboardingViewTest, TheDocumentsToggleSwitchesIndexingAndHidesTheFolderRow) {
  home_.write(".local/share/vellmar/config.json",
              R"({"inferenceURL":"http://127.0.0.1:7659/v1","model":"quick","documentRoot":"~/Documents"})");
  std::filesystem::create_directories(home_.path() / "Documents");
  store().setExclusions({"Taxes/**", "Old/**"});
  auto tour = host(Step::documents);
  draw();
  EXPECT_TRUE(hasButton(tour->view().page(), DocumentsPage::kChooseFolders));
  EXPECT_TRUE(texts(tour->view().page()).contains("2 excluded"));
  auto* toggle = tour->view().page()->findChild<QCheckBox*>("documentsToggle");
  ASSERT_NE(toggle, nullptr);
  EXPECT_TRUE(toggle->isChecked());
  // The click has three effects to check: one engine switch to off, the setting saved on disk, and
  // a page without the folder button. The toggle is not touched after draw(), which may have
  // replaced it.
  toggle->click();
  settle();
  draw();
  EXPECT_EQ(helpers_.engineSwitches, (std::vector<std::pair<std::string, bool>>{{"icloud", false}}));
  EXPECT_FALSE(AppSettings::load(home_.paths()).icloudEnabled);
  EXPECT_FALSE(hasButton(tour->view().page(), DocumentsPage::kChooseFolders));
}

TEST_F(OnboardingViewTest, APageIsRebuiltOnlyForWhatItShows) {
  model_.setState(model_state::Downloading{{1, 100, 1}});
  auto tour = host(Step::documents);
  QWidget* page = tour->view().page();
  // The documents page does not show download progress, so going from 1 to 2 bytes must leave the
  // very same widget in place. A needless rebuild would show as a different pointer.
  model_.setState(model_state::Downloading{{2, 100, 1}});
  index_.refresh();
  settle();
  draw();
  EXPECT_EQ(tour->view().page(), page);

  tour->controller().go(Step::model, false);
  draw();
  page = tour->view().page();
  // The model page starts from the latest state, 2 of 100, although that change caused no rebuild
  // earlier. Number and unit are joined by a no-break space.
  EXPECT_TRUE(texts(page).contains("2\u00A0bytes of 100\u00A0bytes"));
  model_.setState(model_state::Downloading{{50, 100, 1}});
  draw();
  EXPECT_NE(tour->view().page(), page);
  EXPECT_TRUE(texts(tour->view().page()).contains("50\u00A0bytes of 100\u00A0bytes"));
}

TEST_F(OnboardingViewTest, TheMessagesStepShowsThePanelWhileBlockedAndMovesOnOnceReadable) {
  messageDatabase();
  appEffects_ = std::make_unique<AppTourEffects>(permissions(), index_, [this] { ++helperStarts_; });
  auto tour = host(Step::messages);
  settle();  // the arrival's probe: unreadable
  draw();
  ASSERT_EQ(permissions().messagesAccess(), MessagesAccess::blocked);
  EXPECT_EQ(buttonTitles(tour->view().page()), (std::vector<std::string>{"Back", "Include Messages", "Not Now"}));
  // The first Return does not leave the step: access is still blocked, so the page swaps its
  // buttons and shows the panel.
  QTest::keyClick(&tour->view(), Qt::Key_Return);
  draw();
  EXPECT_EQ(tour->controller().step(), Step::messages);
  EXPECT_EQ(tour->view().page()->findChildren<FullDiskAccessPanel*>().size(), 1);
  EXPECT_EQ(buttonTitles(tour->view().page()), (std::vector<std::string>{"Back", "Open Database Folder", "Skip for Now"}));
  if (!qEnvironmentVariable("HALYARD_TOUR_SHOTS").isEmpty())
    tour->grab().save(qEnvironmentVariable("HALYARD_TOUR_SHOTS") + "/messages-blocked.png");

  // From here no key is pressed. Moving the clock on by one poll interval lets the monitor see the
  // new access, which alone takes the tour to indexing and starts the helper once.
  readable_ = true;
  main_.advance(PermissionMonitor::kPollInterval);
  settle();
  draw();
  EXPECT_EQ(tour->controller().step(), Step::indexing);
  EXPECT_EQ(helperStarts_, 1);
}

}  // namespace
}  // namespace halyard
