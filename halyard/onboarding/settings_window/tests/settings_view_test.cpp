/*
 * Runs the whole settings window against a temporary home with faked location, helpers and folder
 * dialog. Each test prepares the fixtures, builds the window through view(), acts on its widgets
 * or on the store, router or provider behind them, and then compares the widgets with what was
 * stored. Work that is queued rather than done inside a click needs settle(), pump() or
 * processEvents() before the checks. The router and the place provider belong to the fixture, so
 * they outlast any one window.
 */
#include "halyard/onboarding/settings_window/settings_view.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QGroupBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include "common/read_file.h"
#include "devices_fixture.h"
#include "halyard/onboarding/settings_window/place_section.h"
#include "halyard/onboarding/settings/place_section_model.h"
#include "halyard/onboarding/settings/sources_model.h"
#include "halyard/onboarding/tour/tour_sources.h"
#include "halyard/base/settings/app_files.h"
#include "sources_fixture.h"
#include "testkit/halyard/fake_location.h"
#include "testkit/halyard/screenshot.h"
#include "testkit/halyard/widget_app.h"
#include "testkit/temp_dir.h"

namespace halyard {
namespace {

namespace fs = std::filesystem;

// clock_ and main_ can be reached through both fixtures, so a bare name would be ambiguous; name
// the base, as place_ does below.
class SettingsViewTest : public ::testing::Test, protected SourcesFixture, protected DevicesFixture {
 protected:
  SettingsViewTest() {
    testkit::widgetApp();
    // Pages of a tab widget other than the current one are hidden, and shown() would then report
    // their widgets as not shown, so the window has to open on Sources.
    router_.setTab(SettingsRouter::Tab::sources);
    home_.write(".local/share/vellmar/config.json",
                R"({"inferenceURL":"http://127.0.0.1:7659/v1","model":"quick","documentRoot":"~/Documents"})");
    // Both folders lie inside the documentRoot written above, which is what makes them acceptable
    // as exclusions.
    fs::create_directories(home_.path() / "Documents/Taxes");
    fs::create_directories(home_.path() / "Documents/Old");
    home_.write(fs::relative(home_.paths().quarryConfig, home_.path()).string(), "[source]\nexclude_globs = []\n");
  }

  // Build the window after the test's own set-up, since it is shown and its pending events are run
  // before it is returned. The folder dialog is replaced by a function that applies chosen_ as it
  // stands at the click, so chosen_ may be filled after the window exists.
  std::unique_ptr<SettingsView> view(std::function<bool()> messageEngine = {}) {
    auto made = std::make_unique<SettingsView>(SettingsView::Services{
        {store(), permissions(), home_.paths(), place_, SourcesFixture::defaults_, [this] { ++opened_; },
         [this](QWidget*, SettingsStore& store) { ExcludeFolderChoice::apply(store, chosen_); },
         std::move(messageEngine)},
        router_,
        [](QWidget* parent) { return new QLabel(QStringLiteral("model pane"), parent); },
        {services(), std::nullopt}});
    made->show();
    QCoreApplication::processEvents();
    return made;
  }

  // Relies on the constructor having written the file, because the result of the read is
  // dereferenced directly.
  std::string quarryConfig() const { return *common::read_whole_file(home_.paths().quarryConfig); }
  // Asks whether the widget would be seen if its window were, so a hidden parent or a tab page in
  // the background counts as not shown.
  static bool shown(QWidget* widget) { return widget->isVisibleTo(widget->window()); }

  SettingsRouter router_;
  testkit::FakeLocationSource location_;
  testkit::FakeGeocoder geocoder_;
  // Takes references to the two fakes, so it is declared after them: members are built in this
  // order and destroyed in reverse.
  PlaceProvider place_{SourcesFixture::defaults_, location_, geocoder_, SourcesFixture::clock_,
                       SourcesFixture::main_};
  std::vector<fs::path> chosen_;
  int opened_ = 0;
};

TEST_F(SettingsViewTest, ExcludedFoldersAddAndRemoveThroughTheStore) {
  auto window = view();
  SourcesTab& tab = *window->sources();
  EXPECT_TRUE(shown(tab.nothingExcludedText()));
  EXPECT_FALSE(shown(tab.errorLine()));

  chosen_ = {home_.path() / "Elsewhere", home_.path() / "Documents/Taxes"};
  QTest::mouseClick(tab.addFolderButton(), Qt::LeftButton);
  EXPECT_EQ(tab.exclusionRows(), QStringList{"Taxes"});
  EXPECT_FALSE(shown(tab.nothingExcludedText()));
  EXPECT_FALSE(shown(tab.errorLine()));  // the accepted folder cleared the refusal

  // The reverse order of the first batch: Old is accepted, then the root itself is refused, and as
  // no accepted folder follows, the error line stays.
  chosen_ = {home_.path() / "Documents/Old", home_.path() / "Documents"};
  QTest::mouseClick(tab.addFolderButton(), Qt::LeftButton);
  EXPECT_EQ(tab.exclusionRows(), (QStringList{"Taxes", "Old"}));
  EXPECT_TRUE(shown(tab.errorLine()));
  EXPECT_EQ(tab.errorLine()->text(),
            QStringLiteral("Choose a folder inside Documents — only indexed folders can be excluded."));
  EXPECT_NE(quarryConfig().find(R"(exclude_globs = ["Taxes/**", "Old/**"])"), std::string::npos) << quarryConfig();

  store().setExclusions({"Taxes/**", "notes.md", "Old/**", "Taxes/**"});
  QCoreApplication::processEvents();
  EXPECT_EQ(tab.exclusionRows(), (QStringList{"Taxes", "notes.md", "Old", "Taxes"}));
  // Removal goes by value, not by position: row 3 is the second Taxes, and pressing its button
  // drops both copies, leaving two of the four rows.
  QTest::mouseClick(tab.removeButton(3), Qt::LeftButton);
  QCoreApplication::processEvents();
  EXPECT_EQ(tab.exclusionRows(), (QStringList{"notes.md", "Old"}));
  EXPECT_NE(quarryConfig().find(R"(exclude_globs = ["notes.md", "Old/**"])"), std::string::npos) << quarryConfig();
  EXPECT_TRUE(shown(tab.errorLine()));  // removing leaves the red line alone
}

TEST_F(SettingsViewTest, WithoutAMessageEngineTheMessagesSectionIsNotShown) {
  messageDatabase();
  // The engine's answer is what differs between the rounds, and the documents and web switches
  // have to stay in both.
  for (const bool engine : {true, false}) {
    auto window = view([engine] { return engine; });
    SourcesTab& tab = *window->sources();
    EXPECT_EQ(shown(tab.messagesSection()), engine) << engine;
    EXPECT_EQ(shown(tab.messagesSwitch()), engine) << engine;
    EXPECT_EQ(shown(tab.messagesFooter()), engine) << engine;
    EXPECT_TRUE(shown(tab.documentsSwitch())) << engine;
    EXPECT_TRUE(shown(tab.webSwitch())) << engine;
  }
}

TEST_F(SettingsViewTest, BlocksFollowTheSwitchesAndTheAccess) {
  messageDatabase();
  auto window = view();
  SourcesTab& tab = *window->sources();
  probeAnswers(false);
  EXPECT_TRUE(shown(tab.accessPanel()));
  EXPECT_EQ(tab.messagesFooter()->text().toStdString(), sources::kMessagesFooter);

  // The documents switch is stored as icloudEnabled and reaches the engine under the source name
  // icloud.
  tab.documentsSwitch()->click();
  settle();
  EXPECT_FALSE(store().settings().icloudEnabled);
  EXPECT_FALSE(shown(tab.exclusionBlock()));
  EXPECT_EQ(helpers_.engineSwitches.back(), (std::pair<std::string, bool>{"icloud", false}));

  probeAnswers(true);
  EXPECT_FALSE(shown(tab.accessPanel()));
  EXPECT_EQ(tab.messagesFooter()->text().toStdString(), sources::kMessagesFooterGranted);

  // Access is still granted here, yet the footer goes back to the plain text: the granted one
  // needs both the access and the switch.
  tab.messagesSwitch()->click();
  settle();
  EXPECT_FALSE(shown(tab.attachmentsSwitch()));
  EXPECT_EQ(tab.messagesFooter()->text().toStdString(), sources::kMessagesFooter);

  // Earlier steps may have posted too, so the count is compared with this starting value. Nothing
  // is settled after the click, so storing and posting must both happen inside it.
  const int posts = posted_;
  tab.webSwitch()->click();
  EXPECT_FALSE(store().settings().webSearchEnabled);
  EXPECT_EQ(posted_, posts + 1);
}

TEST_F(SettingsViewTest, AttachmentsRefusedStayOffAndTheLookbackStoresItsDays) {
  auto window = view();
  SourcesTab& tab = *window->sources();
  helpers_.binaries["imessage"] = home_.path() / "bin/courier";
  helpers_.accepts = [](std::string_view) { return false; };
  tab.attachmentsSwitch()->click();
  // A click ticks the box by itself, so finding it unticked shows that the refusal put it back.
  EXPECT_FALSE(tab.attachmentsSwitch()->isChecked());
  EXPECT_FALSE(shown(tab.lookbackPicker()));
  EXPECT_EQ(tab.errorLine()->text().toStdString(), SettingsStore::kTooOldForAttachments);

  // The same window is used again, so an earlier refusal must not be remembered: the next click
  // asks anew and clears the error.
  helpers_.accepts = [](std::string_view) { return true; };
  tab.attachmentsSwitch()->click();
  EXPECT_TRUE(tab.attachmentsSwitch()->isChecked());
  EXPECT_FALSE(shown(tab.errorLine()));
  ASSERT_TRUE(shown(tab.lookbackPicker()));
  EXPECT_EQ(tab.lookbackPicker()->currentText(), QStringLiteral("Last year"));
  for (int i = 0; i < 4; ++i) {
    tab.lookbackPicker()->setCurrentIndex(i);
    // Qt sends activated for a user's choice but not for setCurrentIndex, so the test sends it by
    // hand.
    Q_EMIT tab.lookbackPicker()->activated(i);
    EXPECT_EQ(AppSettings::load(home_.paths()).attachmentLookbackDays, sources::kLookbackOptions[size_t(i)].days);
  }
  // The loop ends on the last option, whose days are 0.
  EXPECT_EQ(store().settings().attachmentLookbackDays, 0);
}

TEST_F(SettingsViewTest, TheRouterAndTheTabsFollowEachOther) {
  auto window = view();
  EXPECT_EQ(window->tabs()->tabText(0), QStringLiteral("Sources"));
  EXPECT_EQ(window->tabs()->tabText(1), QStringLiteral("Model"));
  EXPECT_EQ(window->tabs()->tabText(2), QStringLiteral("Devices"));
  EXPECT_EQ(window->width(), SettingsView::kWidth);
  router_.setTab(SettingsRouter::Tab::devices);
  EXPECT_EQ(window->tabs()->currentWidget(), window->devices());
  DevicesFixture::pump();  // the pairing attempt the tab began comes to wait for the phone
  EXPECT_EQ(startRequests_, 1);
  window->tabs()->setCurrentIndex(1);
  EXPECT_EQ(router_.tab(), SettingsRouter::Tab::model);

  // The old window is gone before the next is built, and router_ carries the tab from one to the
  // other.
  window.reset();
  auto again = view();  // a reopened window shows the last tab
  EXPECT_EQ(again->tabs()->currentIndex(), 1);
}

TEST_F(SettingsViewTest, PlaceSectionRowsAndTyping) {
  // The spaces around the name are deliberate input: the field must later show them untrimmed.
  place_.setHomeArea("  Hackney ");
  auto window = view();
  PlaceSection& place = *window->sources()->placeSection();
  struct Case {
    int sharing;
    bool blocked;
    bool field, precision, blockedLabel;
  };
  // The cases run in order on one window, so they also test the changes between layouts. Option 1
  // shows the home area even when location is blocked, option 2 adds the precision and, when
  // blocked, the label, and option 0 hides all of them again.
  const Case cases[] = {
      {0, false, false, false, false}, {1, true, true, false, false},  {2, false, true, true, false},
      {2, true, true, true, true},     {0, true, false, false, false},
  };
  for (const Case& c : cases) {
    // Both values in one number: option 2 while blocked reads 21.
    SCOPED_TRACE(c.sharing * 10 + c.blocked);
    location_.setAuthorization(c.blocked ? LocationAuthorization::denied : LocationAuthorization::authorizedWhenInUse);
    // The picker itself is not moved, so the handler has to go by the index it is passed.
    Q_EMIT place.sharingPicker()->activated(c.sharing);
    EXPECT_EQ(place_.settings().sharing, place_section::kSharingOptions[size_t(c.sharing)].sharing);
    EXPECT_EQ(shown(place.homeAreaField()), c.field);
    EXPECT_EQ(shown(place.precisionPicker()), c.precision);
    EXPECT_EQ(shown(place.blockedLabel()), c.blockedLabel);
    EXPECT_EQ(place.footer()->text().toStdString(), place_section::layout(place_.settings(), c.blocked).footer);
  }
  EXPECT_EQ(place.homeAreaField()->text(), QStringLiteral("  Hackney "));

  // The last case left location denied, so the footer is read here in the blocked state.
  Q_EMIT place.sharingPicker()->activated(2);
  Q_EMIT place.precisionPicker()->activated(1);
  EXPECT_NE(place.footer()->text().indexOf(QStringLiteral("reduces it to a city before")), -1);

  place.homeAreaField()->clear();
  // Real key events, because the field stores its text as it is typed, with no Return or loss of
  // focus. Spaces at either end are kept, and an emptied field is stored as empty.
  QTest::keyClicks(place.homeAreaField(), QStringLiteral(" Bow"));
  EXPECT_EQ(PlaceSettings::load(SourcesFixture::defaults_).homeArea, " Bow");
  QTest::keyClick(place.homeAreaField(), Qt::Key_Space);
  EXPECT_EQ(place_.settings().homeArea, " Bow ");
  place.homeAreaField()->selectAll();
  QTest::keyClick(place.homeAreaField(), Qt::Key_Backspace);
  EXPECT_EQ(PlaceSettings::load(SourcesFixture::defaults_).homeArea, "");

  QTest::keyClicks(place.homeAreaField(), QStringLiteral("Bow"));
  Q_EMIT place.sharingPicker()->activated(0);
  EXPECT_EQ(place_.settings().homeArea, "Bow");  // off keeps the stored area
  place_.setHomeArea("Stepney");                 // a change made elsewhere
  Q_EMIT place.sharingPicker()->activated(1);
  EXPECT_EQ(place.homeAreaField()->text(), QStringLiteral("Bow"));
  // The field still holds Bow, not Stepney, and a key stores the field's whole text, so Bow!
  // replaces the area set elsewhere.
  QTest::keyClicks(place.homeAreaField(), QStringLiteral("!"));
  EXPECT_EQ(place_.settings().homeArea, "Bow!");
}

}  // namespace
}  // namespace halyard

namespace halyard {
namespace {

// Every text the window shows, labels and buttons and section titles alike.
QStringList shownTexts(QWidget* root) {
  // Collects by kind of widget, so the order is not that of the screen. Check boxes come with the
  // buttons, as QCheckBox is a QAbstractButton; entries of combo boxes are not collected.
  QStringList texts;
  for (auto* label : root->findChildren<QLabel*>())
    if (label->isVisibleTo(root)) texts << label->text();
  for (auto* button : root->findChildren<QAbstractButton*>())
    if (button->isVisibleTo(root)) texts << button->text();
  for (auto* box : root->findChildren<QGroupBox*>())
    if (box->isVisibleTo(root)) texts << box->title();
  return texts;
}

// The Sources and Devices tabs as this computer shows them, drawn (into HALYARD_SCREENSHOT_DIR
// when set, for a person): no word of another platform, the other device called a phone.
TEST_F(SettingsViewTest, ScreenshotsOfTheTabsInThisComputersWords) {
  testkit::TempDir shots("settings-shots");
  auto window = view([] { return false; });
  window->resize(SettingsView::kWidth, 640);
  for (const auto& [tab, name] : {std::pair{SettingsRouter::Tab::sources, "settings-sources"},
                                  std::pair{SettingsRouter::Tab::devices, "settings-devices"}}) {
    SCOPED_TRACE(name);
    router_.setTab(tab);
    DevicesFixture::pump();  // the Devices tab's pairing attempt comes to wait for the phone
    QCoreApplication::processEvents();
    const QStringList texts = shownTexts(window->tabs()->currentWidget());
    // Without this an empty page would pass the word checks below, as the loop would have nothing
    // to look at.
    EXPECT_FALSE(texts.isEmpty());
    for (const QString& text : texts) {
      if (text.startsWith(QStringLiteral("Open Bramble on your iPhone"))) continue;  // the phone's own app
      // The search minds upper and lower case: Mac does not find macOS, so both are listed, and it
      // does not trip over machine.
      for (const char* word : {"iPhone", "Mac", "iCloud", "iMessage", "macOS"})
        EXPECT_FALSE(text.contains(QLatin1String(word))) << text.toStdString();
    }
    if (tab == SettingsRouter::Tab::devices) {
      EXPECT_TRUE(texts.contains(QStringLiteral("Pair a phone")));
      EXPECT_TRUE(texts.contains(QStringLiteral("Looking for your phone…")));
    }
    EXPECT_TRUE(testkit::saveScreenshot(*window, QString::fromStdString(shots.path().string()), name));
  }
}

}  // namespace
}  // namespace halyard
