/*
 * Tests the two pages that choose the sources, on a real settings store and access monitor over
 * the temporary home. The documents page is a snapshot taken from the store; the messages page
 * also depends on whether a message database exists and on the monitor's last probe. Probes and
 * helper switches are queued, so a check before settle() sees the state at the press and a check
 * after it sees the answers. Tables that change files on disk drop the cached store or monitor
 * first, and the next use builds a new one.
 */
#include "halyard/onboarding/tour/tour_sources.h"

#include <gtest/gtest.h>

#include "halyard/base/settings/app_files.h"
#include "sources_fixture.h"

namespace halyard {
namespace {

namespace fs = std::filesystem;
using Step = OnboardingStep;
using Card = MessagesPage::Card;

// The store and monitor come from the fixture on first use, so a test can lay out the files before
// either exists.
class DocumentsPageTest : public ::testing::Test, protected SourcesFixture {
 protected:
  // config.json naming the document root.
  void documentRoot(const std::string& root) {
    home_.write(".local/share/vellmar/config.json",
                R"({"inferenceURL":"http://127.0.0.1:7659/v1","model":"quick","documentRoot":")" + root + R"("})");
  }
};

// A root has to be both named in config.json and present on disk; a missing folder counts as no
// root. The folder row also needs documents switched on. In the last row three exclusions are
// stored, yet no count is shown because the row that would carry it is hidden.
TEST_F(DocumentsPageTest, CardWithAndWithoutARoot) {
  struct Case {
    const char* name;
    std::optional<std::string> root;  // as config.json names it
    bool createRoot;
    bool documentsOn;
    int exclusions;
    bool hasRoot;
    bool folderRow;
    std::optional<std::string> excluded;
  };
  const Case cases[] = {
      {"no config.json", std::nullopt, false, true, 0, false, false, std::nullopt},
      {"root missing on disk", "~/Documents", false, true, 0, false, false, std::nullopt},
      {"root, nothing excluded", "~/Documents", true, true, 0, true, true, std::nullopt},
      {"root, one excluded", "~/Documents", true, true, 1, true, true, "1 excluded"},
      {"root, three excluded", "~/Documents", true, true, 3, true, true, "3 excluded"},
      {"documents off hide the row", "~/Documents", true, false, 3, true, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Dropped before the files change, so the store() call below builds a new one that reads this
    // row's config.json and settings.
    store_.reset();
    fs::remove_all(home_.path() / ".local");
    fs::remove_all(home_.path() / "Documents");
    if (c.root) documentRoot(*c.root);
    if (c.createRoot) fs::create_directories(home_.path() / "Documents");
    AppSettings settings;
    settings.icloudEnabled = c.documentsOn;
    // Saved before the first store() call of the row, so the new store starts from this switch.
    settings.save(home_.paths());
    std::vector<std::string> globs;
    for (int i = 0; i < c.exclusions; ++i) globs.push_back("folder" + std::to_string(i) + "/**");
    store().setExclusions(globs);

    const auto page = DocumentsPage::of(store());
    EXPECT_EQ(page.hasRoot, c.hasRoot);
    EXPECT_EQ(page.documentsOn, c.documentsOn);
    EXPECT_EQ(page.showsFolderRow, c.folderRow);
    EXPECT_EQ(page.excludedText, c.excluded);
  }
}

// The hint must not offer Messages as another source when there is no engine to read it. The
// Documents folder is named either way.
TEST_F(DocumentsPageTest, WithoutARootMessagesIsOfferedOnlyWithTheMessageEngine) {
  const struct {
    bool engine;
    bool namesMessages;
  } cases[] = {{true, true}, {false, false}};
  for (const auto& c : cases) {
    const std::string detail = DocumentsPage::noRootDetail(c.engine);
    EXPECT_EQ(detail.find("Messages") != std::string::npos, c.namesMessages) << detail;
    EXPECT_NE(detail.find("Documents folder"), std::string::npos) << detail;
  }
}

TEST_F(DocumentsPageTest, ChosenFoldersGoToTheStoreInOrder) {
  documentRoot("~/Documents");
  fs::create_directories(home_.path() / "Documents/Taxes");
  fs::create_directories(home_.path() / "Documents/Old");
  EXPECT_EQ(ExcludeFolderChoice::startFolder(store()), home_.path() / "Documents");
  ExcludeFolderChoice::apply(store(), {home_.path() / "Documents/Taxes", home_.path() / "Elsewhere",
                                       home_.path() / "Documents/Old", home_.path() / "Documents/Taxes"});
  EXPECT_EQ(store().exclusions(), (std::vector<std::string>{"Taxes/**", "Old/**"}));
  EXPECT_EQ(DocumentsPage::of(store()).excludedText, "2 excluded");
}

TEST_F(DocumentsPageTest, ContinueMovesOnWithDocumentsOnOrOff) {
  defaults_.setString(defaults_keys::onboardingFarthestStep, "documents");
  auto controller = makeController();
  // The buttons are a temporary that lives until the end of this statement, long enough for the
  // pointer into it to be pressed.
  defaultButton(DocumentsPage::buttons(*controller))->press();
  EXPECT_EQ(controller->step(), Step::messages);
}

// Opens a controller on the messages step before each test. Its effects only record the refresh on
// arrival, so the real monitor has no answer until a test asks for one.
class MessagesPageTest : public ::testing::Test, protected SourcesFixture {
 protected:
  MessagesPageTest() {
    defaults_.setString(defaults_keys::onboardingFarthestStep, "messages");
    controller_ = makeController();
  }

  // The titles in page order, with "*" on the default button.
  std::vector<std::string> titles(MessagesPage& page) {
    std::vector<std::string> out;
    for (const auto& b : page.buttons()) out.push_back(b.title + (b.isDefault ? "*" : ""));
    return out;
  }

  std::unique_ptr<OnboardingController> controller_;
};

// A missing history decides first, whatever the other two say. With history, the access panel
// needs both a choice to include and a blocked answer; blocked alone keeps the explanation, so
// nobody is asked for access before choosing messages. An answer still open also counts as
// explanation.
TEST_F(MessagesPageTest, StateTable) {
  struct Case {
    bool hasHistory;
    bool including;
    std::optional<bool> readable;  // nothing: no probe answered yet
    Card card;
    std::vector<std::string> buttons;
  };
  const std::vector<std::string> choose{"Not Now", "Include Messages*"};
  const Case cases[] = {
      {false, false, std::nullopt, Card::noHistory, {"Continue*"}},
      {false, true, false, Card::noHistory, {"Continue*"}},
      {true, true, false, Card::accessPanel, {"Skip for Now"}},
      {true, false, false, Card::explanation, choose},
      {true, false, true, Card::explanation, choose},
      {true, true, true, Card::explanation, choose},
      {true, true, std::nullopt, Card::explanation, choose},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "history " << c.hasHistory << ", including " << c.including << ", readable "
                                    << (c.readable ? (*c.readable ? "yes" : "no") : "unknown"));
    // The monitor remembers its last answer, so a new one is needed for the rows that expect none.
    permissions_.reset();
    fs::remove_all(home_.path() / ".local");
    fs::remove_all(home_.path() / "messages");
    if (c.hasHistory) messageDatabase();
    MessagesPage page(*controller_, store(), permissions(), home_.paths());
    EXPECT_EQ(page.hasHistory(), c.hasHistory);
    if (c.readable) readable_ = *c.readable;
    if (c.including) page.includeMessages();  // before any answer: the probe it starts answers next
    else if (c.readable) permissions().refresh();
    // With no answer wanted, nothing is settled: the probe started by includeMessages() stays
    // queued and the access stays unknown.
    if (c.readable) settle();
    EXPECT_EQ(page.including(), c.including);
    EXPECT_EQ(page.card(), c.card);
    EXPECT_EQ(titles(page), c.buttons);
  }
}

// Continue does more than move on here: it turns the setting off, so the app does not go on
// looking for messages that are not there. The saved file and the helper's engine switch are
// checked after settle(), which finishes the queued work.
TEST_F(MessagesPageTest, WithoutHistoryContinueSwitchesMessagesOff) {
  MessagesPage page(*controller_, store(), permissions(), home_.paths());
  defaultButton(page.buttons())->press();
  settle();
  EXPECT_FALSE(AppSettings::load(home_.paths()).imessageEnabled);
  EXPECT_EQ(helpers_.engineSwitches, (std::vector<std::pair<std::string, bool>>{{"imessage", false}}));
  EXPECT_EQ(controller_->step(), Step::indexing);
}

// Include starts one new probe but does not wait for it: the decision to move rests on the answer
// before the press. Unknown moves on, granted moves on, blocked stays and shows the panel.
TEST_F(MessagesPageTest, IncludeMovesOnUnlessTheLastAnswerWasBlocked) {
  struct Case {
    const char* name;
    std::optional<bool> lastAnswer;
    bool advances;
  };
  for (const Case& c : {Case{"unknown", std::nullopt, true}, Case{"granted", true, true}, Case{"blocked", false, false}}) {
    SCOPED_TRACE(c.name);
    // The rows share the controller, and a row that advanced has left it on indexing.
    controller_->go(Step::messages, false);
    permissions_.reset();
    messageDatabase();
    if (c.lastAnswer) probeAnswers(*c.lastAnswer);
    const int probesBefore = probes_;
    MessagesPage page(*controller_, store(), permissions(), home_.paths());
    defaultButton(page.buttons())->press();
    EXPECT_TRUE(store().settings().imessageEnabled);
    // Checked before settle(), so a move that came only with the new probe's answer would fail
    // here. In the unknown row that probe will answer blocked, and the tour has moved on all the
    // same.
    EXPECT_EQ(controller_->step(), c.advances ? Step::indexing : Step::messages);
    settle();
    EXPECT_EQ(probes_, probesBefore + 1);
    if (!c.advances) {
      EXPECT_EQ(page.card(), Card::accessPanel);
      EXPECT_EQ(titles(page), std::vector<std::string>{"Skip for Now"});
    }
  }
}

// Access granted in the system's settings while the page is open should carry the tour on, but
// only for a user who chose messages. Without that choice the same answer leaves the page where it
// is.
TEST_F(MessagesPageTest, GrantedMovesOnOnlyWhileIncluding) {
  messageDatabase();
  probeAnswers(false);
  for (bool including : {false, true}) {
    SCOPED_TRACE(including ? "including" : "not including");
    controller_->go(Step::messages, false);
    // The first round ends with access granted, so the monitor is brought back to blocked.
    // Otherwise includeMessages() would move on at once and the assertion below would fail.
    readable_ = false;
    permissions().refresh();
    settle();
    MessagesPage page(*controller_, store(), permissions(), home_.paths());
    if (including) page.includeMessages();
    ASSERT_EQ(controller_->step(), Step::messages);
    // Passes the monitor's signal on to the page by hand, as the page is a plain local here.
    QObject::connect(&permissions(), &PermissionMonitor::changed, [&page] { page.accessChanged(); });
    readable_ = true;
    // One poll interval makes the next probe due, and settle() runs it with the new answer. No
    // refresh() is called, so the move comes from polling alone.
    main_.advance(PermissionMonitor::kPollInterval);
    settle();
    EXPECT_EQ(permissions().messagesAccess(), MessagesAccess::granted);
    EXPECT_EQ(controller_->step(), including ? Step::indexing : Step::messages);
    // The lambda refers to this round's page, and the monitor outlives it. Left connected, the
    // next round's change would call into a destroyed page.
    QObject::disconnect(&permissions(), &PermissionMonitor::changed, nullptr, nullptr);
  }
}

// readable_ stays false, so switching messages on leads to a blocked answer, the panel and
// polling. Skip has to undo that: with messages off there is no access left to wait for.
TEST_F(MessagesPageTest, SkipSwitchesMessagesOffAndTheMonitorStopsPolling) {
  messageDatabase();
  permissions().start();
  store().setMessagesEnabled(true);
  settle();
  MessagesPage page(*controller_, store(), permissions(), home_.paths());
  page.shown();
  ASSERT_EQ(page.card(), Card::accessPanel);
  ASSERT_TRUE(permissions().isPolling());
  // The panel has one button, Skip for Now, and it is not a default, so defaultButton() would give
  // null here.
  page.buttons().front().press();
  EXPECT_FALSE(page.including());
  EXPECT_EQ(controller_->step(), Step::indexing);
  settle();  // the store switches courier off, then posts the change
  EXPECT_EQ(permissions().messagesAccess(), MessagesAccess::unknown);
  EXPECT_FALSE(permissions().isPolling());
}

}  // namespace
}  // namespace halyard
