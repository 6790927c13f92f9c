/*
 * Feeds a LibraryView scripted index statuses and checks the texts, rows, bars, hover cards and
 * actions it shows for them. A status travels from ScriptedSource through the IndexMonitor to the
 * view, either when refresh() polls or when show() starts the monitor. The executors and clock
 * come from the fixture and are moved by hand, so a test has to settle() and then process Qt
 * events before it reads rows or geometry. File actions end in the fixture's desktop_, which
 * records them as strings. The last two tests also save pictures and check how the grid and the
 * table sit inside the scrolling tab.
 */
#include "halyard/library/views/library_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>
#include <QToolButton>
#include <deque>

#include "browser_fixture.h"
#include "halyard/library/views/document_browser_view.h"
#include "halyard/library/views/document_row_widget.h"
#include "halyard/library/views/entry_views.h"
#include "testkit/fake_mcp_server.h"
#include "testkit/halyard/screenshot.h"
#include "testkit/temp_dir.h"

namespace halyard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An index source that plays back a list of statuses and counts the calls. The last status is kept
// and served again for later fetches: with {first, second}, fetch one returns first, and fetch two
// and those after it return second.
class ScriptedSource final : public IndexSource {
 public:
  IndexStatus fetch(const common::CancelFlag*) override {
    ++fetches;
    // Only a script with more than one status is consumed, so a test with a single status can poll
    // as often as it likes and get the same answer.
    if (script.size() > 1) {
      IndexStatus next = script.front();
      script.pop_front();
      return next;
    }
    // With an empty script the fetch still succeeds with a default status, which the view treats
    // as a finished check.
    return script.empty() ? IndexStatus{} : script.front();
  }
  std::deque<IndexStatus> script;
  int fetches = 0;
};

// Builds a recent document as the index would list it. The name is the last part of the path, so
// "Gone/old.pdf" is named "old.pdf". Without a file, fileURL stays unset, which the view shows as
// a file that was not found. The three chunks appear later as "3 passages" on the hover card.
IndexStatus::Item recent(const std::string& path, std::optional<fs::path> file) {
  IndexStatus::Item item;
  item.path = path;
  item.name = fs::path(path).filename().string();
  item.chunks = 3;
  if (file) item.fileURL = file->string();
  return item;
}

// A left click in the middle of a row: press and release.
void click(QWidget* row) {
  const QPoint at = row->rect().center();
  QMouseEvent press(QEvent::MouseButtonPress, at, row->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  // On release the pressed-buttons argument is NoButton, because Qt leaves the button that caused
  // a release out of that set.
  QMouseEvent release(QEvent::MouseButtonRelease, at, row->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(row, &press);
  QApplication::sendEvent(row, &release);
}

class LibraryViewTest : public BrowserFixture {
 protected:
  // Puts one file of one byte in the library's root. Files a test writes elsewhere under the home,
  // such as "private/notes.txt", are then outside that root.
  void SetUp() override {
    home_.write("Documents/report.pdf", "x");
    writeConfig("~/Documents");
  }

  // Makes the view without showing it, so the monitor is not started yet. The image callback
  // supplies no picture, and the empty last service leaves the Messages section shown; tests that
  // need an answer about the message engine build their own view.
  std::unique_ptr<LibraryView> makeView() {
    auto view = std::make_unique<LibraryView>(
        LibraryView::Services{monitor_, services(), defaults_, clock_,
                              [](const fs::path&) { return std::optional<QImage>(); }, &dates_, {}});
    view->resize(760, 900);
    return view;
  }
  void refresh() {
    monitor_.refresh();
    settle();
    // Row and layout changes can wait in Qt's event queue after the status has arrived, so they
    // are delivered here before a test looks at them.
    QApplication::processEvents();
  }

  ScriptedSource source_;
  // Declared after source_, so it is destroyed first and does not outlive the source it polls.
  IndexMonitor monitor_{IndexMonitor::Services{source_, workers_, main_, clock_}, 30s, 3s};
  testkit::TempDir defaultsDir_;
  SettingsDefaults defaults_{defaultsDir_.path() / "defaults.conf"};
  // A fixed locale keeps texts such as "2 min. ago" the same on any machine.
  RelativeDateFormatter dates_{"en_US"};
};

TEST_F(LibraryViewTest, BeforeTheFirstRefresh) {
  auto view = makeView();
  // The view has been built but not shown, so no status has arrived and the counts stand at zero.
  EXPECT_EQ(view->statusLine(), "Checking…");
  EXPECT_EQ(view->documentsCount(), "0");
  EXPECT_EQ(view->documentsDetail(), "0 passages");
  EXPECT_EQ(view->messagesCount(), "0");
  EXPECT_EQ(view->messagesDetail(), "No messages indexed");
  EXPECT_FALSE(view->showsCatchUpNote());
  EXPECT_TRUE(view->errorLines().isEmpty());
  EXPECT_TRUE(view->documentRows().isEmpty());
  EXPECT_TRUE(view->chatRowTexts().isEmpty());
  EXPECT_FALSE(view->showsIndexing());
  EXPECT_FALSE(view->checkNowButton()->isHidden());

  // Showing the tab starts the monitor, which refreshes at once; "Check now" refreshes again.
  view->show();
  settle();
  // One fetch in total after show() proves that building the view did not fetch by itself.
  EXPECT_EQ(source_.fetches, 1);
  // The fake clock has not moved since the check, hence 0 seconds.
  EXPECT_EQ(view->statusLine(), "Everything stays on this computer · checked 0 sec. ago");
  view->checkNowButton()->click();
  settle();
  EXPECT_EQ(source_.fetches, 2);
}

TEST_F(LibraryViewTest, SectionsFollowTheStatus) {
  IndexStatus status;
  // In order: documents, passages, embedded passages, an optional time, and files still to go.
  // With 0 files to go no documents bar is expected, although only 380 of 400 passages are
  // embedded.
  status.documents = {40, 400, 380, std::nullopt, 0};
  status.messages.chats = 12;
  status.messages.mostRecent = clock_.wallNow() - 2min;
  // 90 of 120 gives the "75%" in the detail line and the 0.75 of the bar checked below.
  status.messages.attachments = {true, 90, 30, 120};
  status.documentsError = "quarry MCP HTTP 500";
  status.messagesError = "Message index not configured.";
  // Twelve chats are more than the tab lists. The first is a group and the rest are direct, to
  // tell the two icons apart, and the counts run from 10 to 21.
  for (int i = 0; i < 12; ++i)
    status.recentChats.push_back(
        {"Chat " + std::to_string(i), i == 0 ? "group" : "direct", 10 + i, std::nullopt});
  status.recentDocuments = {recent("report.pdf", docs() / "report.pdf"),
                            recent("Gone/old.pdf", std::nullopt)};
  source_.script = {status};
  auto view = makeView();
  refresh();

  EXPECT_EQ(view->documentsCount(), "40");
  EXPECT_EQ(view->messagesCount(), "12");
  EXPECT_EQ(view->messagesDetail(), "Up to date · newest 2 min. ago · importing attachments 75% · 90 read");
  EXPECT_EQ(view->messagesBar(), 0.75);
  EXPECT_EQ(view->documentsBar(), std::nullopt);
  EXPECT_TRUE(view->showsCatchUpNote());
  EXPECT_EQ(view->errorLines(),
            (QStringList{"Documents: quarry MCP HTTP 500", "Messages: Message index not configured."}));
  const QStringList chats = view->chatRowTexts();
  // The list stops at eight chats. The last one shown has i = 7, so its count is 10 + 7 = 17.
  ASSERT_EQ(chats.size(), 8);
  EXPECT_EQ(chats[0], "person.2 Chat 0 10");
  EXPECT_EQ(chats[7], "person Chat 7 17");
  ASSERT_EQ(view->documentRows().size(), 2);
  EXPECT_TRUE(view->documentRows()[0]->document().isPresent());
  // The second document has no file, so its row offers no reveal button and its tooltip gives the
  // listed path instead.
  EXPECT_EQ(view->documentRows()[1]->revealButton(), nullptr);
  EXPECT_EQ(view->documentRows()[1]->toolTip(), "File not found at Gone/old.pdf");

  // A poll that changes nothing they show leaves the rows (and a card under the pointer) alone.
  DocumentRowWidget* first = view->documentRows()[0];
  // The script's only status is served again, so this poll brings equal content. Comparing the row
  // pointers, not their texts, tells a kept row from a rebuilt one.
  refresh();
  EXPECT_EQ(view->documentRows()[0], first);
}

// Without a message engine on this computer the Messages card, its error and its conversations
// stay hidden rather than saying for ever that the index is not configured.
TEST_F(LibraryViewTest, WithoutAMessageEngineMessagesAreNotShown) {
  // The status carries both a message error and a chat, so when these do not show it is because of
  // the engine's answer and not for lack of data.
  IndexStatus status;
  status.documents = {3, 30, 30, std::nullopt, 0};
  status.messagesError = "Message index not configured.";
  status.recentChats = {{"Family", "group", 4, std::nullopt}};
  source_.script = {status};
  // Both passes use the same status and differ only in what the engine callback returns. The view
  // of the first pass is destroyed before the second is built.
  for (const bool engine : {true, false}) {
    SCOPED_TRACE(engine);
    auto view = std::make_unique<LibraryView>(
        LibraryView::Services{monitor_, services(), defaults_, clock_,
                              [](const fs::path&) { return std::optional<QImage>(); }, &dates_,
                              [engine] { return engine; }});
    view->resize(760, 900);
    view->show();
    refresh();
    EXPECT_EQ(view->showsMessages(), engine);
    EXPECT_EQ(view->errorLines(),
              engine ? QStringList{"Messages: Message index not configured."} : QStringList{});
    EXPECT_EQ(view->showsChats(), engine);
  }
}

TEST_F(LibraryViewTest, IndexingReplacesCheckNow) {
  IndexStatus first;
  // There are 100 files to go, yet one status is not enough to count as indexing. The view reports
  // it only after a second status shows progress.
  first.documents = {5, 50, 20, std::nullopt, 100};
  IndexStatus second = first;
  second.documents = {6, 60, 30, std::nullopt, 90};
  source_.script = {first, second};
  auto view = makeView();
  refresh();
  EXPECT_FALSE(view->showsIndexing());
  // Time passes between the two statuses, in which embedded passages go from 20 to 30 and files to
  // go from 100 to 90.
  clock_.advance(10s);
  refresh();
  EXPECT_TRUE(view->showsIndexing());
  EXPECT_TRUE(view->checkNowButton()->isHidden());
  EXPECT_EQ(view->documentsDetail(), "Embedding 30 of 60 passages · 90 files to go");
  // 30 embedded of 60 passages gives 0.5.
  EXPECT_EQ(view->documentsBar(), 0.5);
}

TEST_F(LibraryViewTest, ARecentRowOpensOnlyInsideTheRootAndShowsItsCardAfterHalfASecond) {
  // A real file under the home but outside the Documents root, so a refused click is due to its
  // place and not to a missing file.
  const fs::path outside = home_.write("private/notes.txt", "x");
  IndexStatus status;
  status.recentDocuments = {recent("report.pdf", docs() / "report.pdf"),
                            recent("../private/notes.txt", outside)};
  source_.script = {status};
  auto view = makeView();
  view->show();
  settle();
  QApplication::processEvents();
  const auto rows = view->documentRows();
  ASSERT_EQ(rows.size(), 2);

  click(rows[0]);
  click(rows[1]);
  rows[1]->revealButton()->click();
  // The desktop is handed the resolved path, so the expected one is made canonical too; the
  // temporary folder may itself be reached through a symbolic link.
  const std::string inside = fs::canonical(docs() / "report.pdf").string();
  // Three clicks leave a single call: neither the click on the outside row nor its reveal button
  // reached the desktop.
  EXPECT_EQ(desktop_.calls, (std::vector<std::string>{"open " + inside}));
  rows[0]->revealButton()->click();
  EXPECT_EQ(desktop_.calls.back(), "reveal " + inside);

  // The row's button is dimmed at rest and becomes fully opaque when the pointer enters.
  EXPECT_DOUBLE_EQ(rows[0]->buttonOpacity(), 0.35);
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(rows[0], &enter);
  EXPECT_DOUBLE_EQ(rows[0]->buttonOpacity(), 1.0);
  // 499 ms and then 1 ms more pin the delay to exactly 500 ms: no card just before, a card at the
  // mark.
  main_.advance(499ms);
  EXPECT_EQ(rows[0]->card(), nullptr);
  main_.advance(1ms);
  ASSERT_NE(rows[0]->card(), nullptr);
  // Only the first four facts are compared. "3 passages" comes from recent() and "1 byte" from the
  // "x" written in SetUp.
  EXPECT_EQ(rows[0]->card()->factTexts().mid(0, 4), (QStringList{"Indexed", "3 passages", "Size", "1 byte"}));
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(rows[0], &leave);
  EXPECT_EQ(rows[0]->card(), nullptr);

  // The menu: Copy Path gives the file's path, Ask About This the listed one.
  std::vector<QString> prompts;
  // The handler writes to prompts by reference. The subscription is declared after it and so ends
  // first when the test returns.
  auto subscription =
      bus_.subscribe(std::string(notifications::startConversation),
                     [&](const QVariantMap& info) { prompts.push_back(info["prompt"].toString()); });
  auto menu = rows[1]->contextMenu();
  for (QAction* action : menu->actions()) {
    // The outside file's menu keeps these two entries enabled, even though a click on its row
    // opened nothing.
    if (action->text() == "Open" || action->text() == "Show in File Manager") {
      EXPECT_TRUE(action->isEnabled());
    }
    if (action->text() == "Copy Path" || action->text() == "Ask About This") action->trigger();
  }
  EXPECT_EQ(desktop_.calls.back(), "copy " + outside.string());
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_TRUE(prompts[0].contains("\"../private/notes.txt\""));
}

// A file nobody on this computer opens says so in the tab, under the list, until another file
// opens.
TEST_F(LibraryViewTest, AFileTheDesktopCannotOpenSaysWhyInTheTab) {
  IndexStatus status;
  status.recentDocuments = {recent("report.pdf", docs() / "report.pdf")};
  source_.script = {status};
  auto view = makeView();
  view->show();
  settle();
  QApplication::processEvents();
  const auto rows = view->documentRows();
  ASSERT_EQ(rows.size(), 1);
  // From here on the fake desktop turns down the open and gives this reason, which the tab is
  // expected to repeat after the file's name.
  desktop_.refusal = "no application on this computer opens this kind of file";
  click(rows[0]);
  EXPECT_EQ(view->errorLines(),
            QStringList{"Couldn't open report.pdf: no application on this computer opens this kind of file."});

  desktop_.refusal.reset();
  // This open goes through the document browser and not the recent row, so a success there also
  // clears the message that a row's click raised.
  view->browser().openEntry(view->browser().entries().front());
  EXPECT_TRUE(view->errorLines().isEmpty());
}

// A hover card floats in a window of its own: scrolling the tab takes it away, and while it shows
// no tooltip covers it.
TEST_F(LibraryViewTest, AHoverCardGoesWhenTheTabScrollsAndNoTooltipCoversIt) {
  IndexStatus status;
  // Twelve files, each really on disk, make the tab taller than the 300 pixels it gets below.
  for (int i = 0; i < 12; ++i) {
    const std::string name = "doc" + std::to_string(i) + ".pdf";
    home_.write("Documents/" + name, "x");
    status.recentDocuments.push_back(recent(name, docs() / name));
  }
  source_.script = {status};
  auto view = makeView();
  view->resize(760, 300);  // short enough to scroll
  view->show();
  settle();
  QApplication::processEvents();
  const auto rows = view->documentRows();
  ASSERT_FALSE(rows.isEmpty());
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(rows[0], &enter);
  main_.advance(500ms);
  ASSERT_NE(rows[0]->card(), nullptr);
  QHelpEvent tip(QEvent::ToolTip, QPoint(5, 5), rows[0]->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(rows[0], &tip);
  // A Qt event starts out accepted, so this holds only if the tooltip request was turned down.
  EXPECT_FALSE(tip.isAccepted()) << "the row's tooltip showed over its card";

  // Without any room to scroll, the next step would change nothing and the missing card would
  // prove nothing.
  ASSERT_GT(view->verticalScrollBar()->maximum(), 0);
  view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
  EXPECT_EQ(rows[0]->card(), nullptr);
}

// The tab as it looks with some content, drawn (into HALYARD_SCREENSHOT_DIR when set, for a
// person): as a grid, with a file's hover card, and as a list.
TEST_F(LibraryViewTest, Screenshot) {
  testkit::TempDir shots("library-shots");
  const QString dir = QString::fromStdString(shots.path().string());
  home_.write("Documents/Taxes/2024.pdf", "x");
  home_.write("Documents/notes.md", "# notes");
  testkit::FakeMcpServer quarry("t");
  quarry.addTool({"list_documents", "lists"}, [](const nlohmann::json&) {
    return testkit::FakeMcpServer::ToolReply{
        "- [doc 1] notes.md [md] (meeting_notes) — 4 chunks, modified 2025-02-01 10:00\n", false,
        std::nullopt, std::nullopt};
  });
  // Replaces the config from SetUp with one that also names the fake server. It is written before
  // the view is made, so the view starts with the service in place.
  writeConfig("~/Documents", AppConfig::Service{quarry.url(), "t"});
  IndexStatus status;
  // Times are counted back from the fake clock, so the ages in the picture are the same on each
  // run.
  status.documents = {42, 1300, 1250, clock_.wallNow() - 20min, 7};
  status.messages.chats = 200;
  status.messages.chatsAtLimit = true;
  status.messages.mostRecent = clock_.wallNow() - 3h;
  status.recentDocuments = {recent("report.pdf", docs() / "report.pdf"),
                            recent("notes.md", docs() / "notes.md")};
  status.recentChats = {{"Family", "group", 1204, clock_.wallNow() - 1h},
                        {"Sam", "direct", 87, clock_.wallNow() - 26h}};
  status.messagesError = "Message index not configured.";
  source_.script = {status};
  auto view = makeView();
  view->show();
  settle();
  QApplication::processEvents();
  EXPECT_TRUE(testkit::saveScreenshot(*view, dir, "library-tab"));
  // A file's hover card, as the grid raises it.
  DocumentGridView* grid = view->browserView().grid();
  // Tiles count from zero, so this is the second one. The move goes to the viewport, which is the
  // widget that receives mouse events in a Qt scroll area, and no button is held because it stands
  // for hovering.
  const QPoint tile = grid->tileRect(1).center();
  QMouseEvent move(QEvent::MouseMove, tile, grid->viewport()->mapToGlobal(tile), Qt::NoButton, Qt::NoButton,
                   Qt::NoModifier);
  QApplication::sendEvent(grid->viewport(), &move);
  main_.advance(500ms);
  if (grid->support().card()) {
    EXPECT_TRUE(testkit::saveScreenshot(*grid->support().card(), dir, "hover-card"));
  }
  view->browserView().setViewMode(DocumentBrowserView::ViewMode::list);
  // Lets the switch to the list be laid out before it is drawn.
  QApplication::processEvents();
  EXPECT_TRUE(testkit::saveScreenshot(*view, dir, "library-tab-list"));
}

// The tab on a computer without a message engine and with a folder of many files, drawn (into
// HALYARD_SCREENSHOT_DIR when set, for a person): the tab is the one thing that scrolls, the
// grid standing at its full height inside it, and long names break between words.
TEST_F(LibraryViewTest, ScreenshotOfAFullFolderOnThisComputer) {
  testkit::TempDir shots("library-shots");
  const QString dir = QString::fromStdString(shots.path().string());
  // These 30 files and the report.pdf from SetUp make the 31 rows checked below.
  for (int i = 0; i < 30; ++i)
    home_.write("Documents/Household insurance policy renewal " + std::to_string(2000 + i) + ".pdf", "x");
  IndexStatus status;
  status.documents = {31, 400, 400, clock_.wallNow() - 5min, 0};
  status.recentDocuments = {recent("report.pdf", docs() / "report.pdf")};
  source_.script = {status};
  auto view = std::make_unique<LibraryView>(
      LibraryView::Services{monitor_, services(), defaults_, clock_,
                            [](const fs::path&) { return std::optional<QImage>(); }, &dates_, [] { return false; }});
  view->resize(760, 900);
  view->show();
  settle();
  QApplication::processEvents();

  DocumentGridView* grid = view->browserView().grid();
  ASSERT_EQ(grid->model()->rowCount(), 31);
  // The grid's new height reaches the tab through a layout request at each level.
  for (int level = 0; level < 5; ++level) QApplication::processEvents();
  EXPECT_GT(grid->contentHeight(), 600);
  // The grid is at least as tall as its content, which leaves its own scroll bar no range and
  // hands the scrolling to the tab.
  EXPECT_GE(grid->height(), grid->contentHeight());
  EXPECT_EQ(grid->verticalScrollBar()->maximum(), 0);  // no scroll area inside the scroll area
  EXPECT_GT(view->verticalScrollBar()->maximum(), 0);
  EXPECT_TRUE(testkit::saveScreenshot(*view, dir, "library-this-computer"));
  view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
  QApplication::processEvents();
  EXPECT_TRUE(testkit::saveScreenshot(*view, dir, "library-this-computer-scrolled"));

  view->browserView().setViewMode(DocumentBrowserView::ViewMode::list);
  QApplication::processEvents();
  DocumentTableView* table = view->browserView().table();
  ASSERT_NE(table, nullptr);
  // The same rule for the list: the table stands at full height and does not scroll by itself.
  EXPECT_GE(table->height(), table->contentHeight());
  EXPECT_EQ(table->verticalScrollBar()->maximum(), 0);
}

}  // namespace
}  // namespace halyard
