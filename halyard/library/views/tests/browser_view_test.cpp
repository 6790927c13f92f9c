/*
 * Drives the document browser's widgets as a user would, with mouse events, clicks, menu actions
 * and sort calls, and checks what they show and what they ask of the model. The fixture puts a
 * small folder tree in a temporary home and a fake server that lists two of its files as indexed;
 * each test then builds its view on the model made from these. Listing finishes only after
 * settle(), while hover time moves only when a test advances main_. The first test stands apart
 * and runs QtDesktop against small shell scripts.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QMouseEvent>
#include <QToolButton>
#include <optional>
#include <thread>

#include "browser_fixture.h"
#include "halyard/library/views/document_browser_view.h"
#include "halyard/library/views/entry_views.h"
#include "halyard/library/views/qt_desktop.h"
#include "testkit/fake_mcp_server.h"
#include "testkit/temp_dir.h"

namespace halyard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Opens and reveals are recorded; copying goes to the real clipboard.
class ClipboardDesktop final : public QtDesktop {
 public:
  void openFile(const fs::path& f, OpenFailed) override { calls.push_back("open " + f.string()); }
  void reveal(const fs::path& f) override { calls.push_back("reveal " + f.string()); }
  // One line per call in the order made, a verb and a path, so a test can also prove that a call
  // was not made.
  std::vector<std::string> calls;
};

// Files written one after another would have nearly the same time; set ages give the sort by date
// a certain order.
void setAge(const fs::path& file, std::chrono::hours age) {
  fs::last_write_time(file, fs::file_time_type::clock::now() - age);
}

// Keeps to Qt's rules for buttons: a press has the left button both as its cause and as held, a
// release names it as the cause with none held, and a move has neither. sendEvent delivers at
// once, so the handlers have run when this returns.
void sendMouse(QWidget* target, QEvent::Type type, QPoint at) {
  QMouseEvent event(
      type, at, target->mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
      type == QEvent::MouseButtonRelease || type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
      Qt::NoModifier);
  QApplication::sendEvent(target, &event);
}

// The desktop's opener (xdg-open) says when nothing opens a file only through its exit status
// and its stderr; a script stands in for it.
TEST(QtDesktopOpen, TheOpenersFailureComesBackAsAReason) {
  testkit::TempDir dir;
  struct Case {
    std::string script;
    // Empty means the opener succeeded and the callback must not be called.
    std::optional<std::string> reason;
  };
  // Status 3 gives the fixed sentence even though the script wrote to stderr, while status 2 gives
  // the first line of stderr. The path has a space, and the script sees it whole as $1 because it
  // is passed as one argument with no shell between.
  const Case cases[] = {
      {"echo 'xdg-open: no method available for opening' >&2; exit 3",
       "no application on this computer opens this kind of file"},
      {"exit 4", "no application on this computer opens this kind of file"},
      {"echo \"xdg-open: file '$1' does not exist\" >&2; exit 2", "xdg-open: file '/tmp/a b.xyz' does not exist"},
      {"exit 0", std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path opener = dir.write("opener" + std::to_string(n++), "#!/bin/sh\n" + c.script + "\n");
    // Without the right to execute, the process would fail to start and take the path for a
    // missing opener instead of running the script.
    fs::permissions(opener, fs::perms::owner_all);
    QtDesktop desktop(opener.string());
    std::optional<std::string> reason;
    desktop.openFile("/tmp/a b.xyz", [&](const std::string& why) { reason = why; });
    // The opener ends within moments; nothing blocks while it runs.
    for (int i = 0; i < 200 && !reason; ++i) {
      // The end of the process is reported through the event loop, so events must be handled here.
      // The case that succeeds has no callback to stop the loop and runs all 200 rounds, at least
      // a second.
      QApplication::processEvents(QEventLoop::AllEvents, 10);
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(reason, c.reason) << c.script;
  }
}

// Sets up Documents with a2.pdf, A10.pdf, b and the folder z. The server lists b, with a type and
// 2 chunks, and a2.pdf, with 1 chunk and no type; A10.pdf and z stay unindexed. The tests' row
// numbers, texts and sort orders all follow from this.
class BrowserViewTest : public BrowserFixture {
 protected:
  void SetUp() override {
    desktopInUse_ = &clipboardDesktop_;
    mcp_.addTool({"list_documents", "lists"}, [](const nlohmann::json&) {
      return testkit::FakeMcpServer::ToolReply{
          "- [doc 1] b [txt] (tax_return) — 2 chunks, modified 2025-02-01 10:00\n"
          "- [doc 2] a2.pdf [pdf] — 1 chunk, modified 2025-02-01 10:00\n",
          false, std::nullopt, std::nullopt};
    });
    home_.write("Documents/z/inner/deep.txt", "x");
    // Sizes of 5, 1 and 3 bytes and ages of 1, 3 and 2 hours leave no ties among the files. The
    // folder z keeps the time it was made, so it is the newest.
    setAge(home_.write("Documents/a2.pdf", "12345"), 1h);
    setAge(home_.write("Documents/A10.pdf", "1"), 3h);
    setAge(home_.write("Documents/b", "123"), 2h);
    writeConfig("~/Documents", AppConfig::Service{mcp_.url(), "t"});
    makeModel();
  }

  // Shown at a fixed size and settled, so the rows are listed and tiles have real rectangles to
  // aim the mouse at. The view is the test's own local and goes before the fixture members it was
  // given.
  std::unique_ptr<DocumentBrowserView> makeView() {
    auto view = std::make_unique<DocumentBrowserView>(*model_, defaults_, thumbnails_, main_);
    view->resize(640, 420);
    view->show();
    settle();
    QApplication::processEvents();
    return view;
  }

  // Gives the position in the model's current entries, which is also the row in the grid, or -1
  // for a name not there. Callers use the result as an index at once, so the name must be in the
  // folder now shown.
  int rowOf(const std::string& name) const {
    for (size_t i = 0; i < model_->entries().size(); ++i)
      if (model_->entries()[i].name == name) return static_cast<int>(i);
    return -1;
  }

  testkit::FakeMcpServer mcp_{"t"};
  ClipboardDesktop clipboardDesktop_;
  // Declared before defaults_, which takes its file path from this folder and must be destroyed
  // before it.
  testkit::TempDir defaultsDir_;
  SettingsDefaults defaults_{defaultsDir_.path() / "defaults.conf"};
  // Answers that no file has a picture, so these tests never depend on making real thumbnails.
  ThumbnailStore thumbnails_{[](const fs::path&) { return std::optional<QImage>(); }};
};

TEST_F(BrowserViewTest, TheViewModeIsKeptForTheNextView) {
  {
    auto view = makeView();
    EXPECT_EQ(view->viewMode(), DocumentBrowserView::ViewMode::icons);
    // The table is made when the list is first chosen; until then there is none to ask for.
    EXPECT_EQ(view->table(), nullptr);
    EXPECT_TRUE(view->grid()->isVisible());
    view->modeSwitch()->button(static_cast<int>(DocumentBrowserView::ViewMode::list))->click();
    ASSERT_NE(view->table(), nullptr);
    EXPECT_TRUE(view->table()->isVisible());
  }
  EXPECT_EQ(defaults_.string(defaults_keys::libraryViewMode), "list");
  // The first view is gone by now, so the new one can know the mode only from the stored defaults.
  auto again = makeView();
  EXPECT_EQ(again->viewMode(), DocumentBrowserView::ViewMode::list);
  ASSERT_NE(again->table(), nullptr);
  EXPECT_TRUE(again->table()->isVisible());

  defaults_.setString(defaults_keys::libraryViewMode, "columns");  // not a mode: the grid
  EXPECT_EQ(makeView()->viewMode(), DocumentBrowserView::ViewMode::icons);
}

TEST_F(BrowserViewTest, TheTableSortsByEachColumnsKey) {
  auto view = makeView();
  view->setViewMode(DocumentBrowserView::ViewMode::list);
  DocumentTableView* table = view->table();
  ASSERT_NE(table, nullptr);
  // Name alone at first: folders and files interleaved.
  EXPECT_EQ(table->names(), (QStringList{"a2.pdf", "A10.pdf", "b", "z"}));
  // The folder has no size and sorts below A10.pdf's 1 byte. By library state the folder comes
  // first, then the unindexed A10.pdf, then the two indexed files.
  const std::pair<int, QStringList> cases[] = {
      {EntryTableModel::size, {"z", "A10.pdf", "b", "a2.pdf"}},
      {EntryTableModel::modified, {"A10.pdf", "b", "a2.pdf", "z"}},
      {EntryTableModel::inLibrary, {"z", "A10.pdf", "a2.pdf", "b"}},  // ties keep the browser's order
  };
  for (const auto& [column, order] : cases) {
    table->sortByColumn(column, Qt::AscendingOrder);
    EXPECT_EQ(table->names(), order) << column;
  }
  table->sortByColumn(EntryTableModel::size, Qt::DescendingOrder);
  EXPECT_EQ(table->names(), (QStringList{"a2.pdf", "b", "A10.pdf", "z"}));

  // Cells: unknown sizes and folders read "—"; an unindexed folder has no library text.
  auto cell = [&](int row, int column) { return table->model()->index(row, column).data().toString(); };
  // Puts the rows back to a2.pdf, A10.pdf, b, z, which the row numbers below rely on.
  table->sortByColumn(EntryTableModel::name, Qt::AscendingOrder);
  EXPECT_EQ(cell(0, EntryTableModel::size), "5 bytes");
  EXPECT_EQ(cell(3, EntryTableModel::size), "—");
  // The server's type tax_return is shown with a space; a2.pdf has no type and reads just
  // "indexed".
  EXPECT_EQ(cell(2, EntryTableModel::inLibrary), "tax return");
  EXPECT_EQ(cell(0, EntryTableModel::inLibrary), "indexed");
  EXPECT_EQ(cell(1, EntryTableModel::inLibrary), "—");
  EXPECT_EQ(cell(3, EntryTableModel::inLibrary), "");
}

TEST_F(BrowserViewTest, TileNamesBreakBetweenWords) {
  const QFontMetrics metrics(QApplication::font());
  // Widths are measured from sample text, so the cases hold for any font. "Insurance policy r" has
  // room for two words and one more letter, so the break falls before "renewal": a space there is
  // dropped, an underscore stays on the first line.
  const struct {
    QString name;
    QString widthOf;  // the line is as wide as this text
    QStringList lines;
  } cases[] = {
      {"Lease.pdf", "Lease.pdf", {"Lease.pdf"}},
      {"Insurance policy renewal.pdf", "Insurance policy r", {"Insurance policy", "renewal.pdf"}},
      {"Insurance_policy_renewal.pdf", "Insurance_policy_r", {"Insurance_policy_", "renewal.pdf"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TileDelegate::nameLines(c.name, metrics, metrics.horizontalAdvance(c.widthOf)), c.lines)
        << c.name.toStdString();

  // A word longer than the line is the one thing cut inside, and the rest is elided.
  const QString word(60, QChar('x'));
  const int width = metrics.horizontalAdvance("Insurance policy");
  const QStringList lines = TileDelegate::nameLines(word, metrics, width);
  ASSERT_EQ(lines.size(), 2);
  EXPECT_LE(metrics.horizontalAdvance(lines[0]), width);
  EXPECT_LE(metrics.horizontalAdvance(lines[1]), width);
  EXPECT_TRUE(lines[1].contains(QChar(0x2026)));
}

TEST_F(BrowserViewTest, BadgeAndAskOnlyForAnIndexedFileUnderThePointer) {
  auto view = makeView();
  DocumentGridView* grid = view->grid();
  QWidget* viewport = grid->viewport();
  const int indexed = rowOf("a2.pdf");
  const int plain = rowOf("A10.pdf");
  const int folder = rowOf("z");
  EXPECT_TRUE(TileDelegate::showsBadge(model_->entries()[indexed]));
  EXPECT_FALSE(TileDelegate::showsBadge(model_->entries()[plain]));
  EXPECT_FALSE(TileDelegate::showsBadge(model_->entries()[folder]));

  EXPECT_FALSE(grid->support().showsAsk(indexed));  // not under the pointer
  for (int row : {plain, folder}) {
    sendMouse(viewport, QEvent::MouseMove, grid->tileRect(row).center());
    EXPECT_EQ(grid->support().hoveredRow(), row);
    EXPECT_FALSE(grid->support().showsAsk(row));
  }
  // The same row refused the button before the pointer came, so being indexed is not enough by
  // itself.
  sendMouse(viewport, QEvent::MouseMove, grid->tileRect(indexed).center());
  EXPECT_TRUE(grid->support().showsAsk(indexed));

  // The Ask button asks about the file.
  std::vector<QString> prompts;
  auto subscription =
      bus_.subscribe(std::string(notifications::startConversation),
                     [&](const QVariantMap& info) { prompts.push_back(info["prompt"].toString()); });
  const QPoint ask = grid->delegate().askRect(grid->tileRect(indexed)).center();
  // The pointer still rests on the indexed tile from the move above, so the button is showing when
  // the press and release land in its middle.
  sendMouse(viewport, QEvent::MouseButtonPress, ask);
  sendMouse(viewport, QEvent::MouseButtonRelease, ask);
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_TRUE(prompts[0].contains("\"a2.pdf\""));
}

TEST_F(BrowserViewTest, TheHoverCardOpensAfterHalfASecondAndNotWhenThePointerLeavesFirst) {
  auto view = makeView();
  DocumentGridView* grid = view->grid();
  QWidget* viewport = grid->viewport();
  const QPoint file = grid->tileRect(rowOf("a2.pdf")).center();

  sendMouse(viewport, QEvent::MouseMove, file);
  // One millisecond short of the limit and then exactly on it, which real time could not test
  // reliably.
  main_.advance(499ms);
  EXPECT_EQ(grid->support().card(), nullptr);
  main_.advance(1ms);
  ASSERT_NE(grid->support().card(), nullptr);
  EXPECT_TRUE(grid->support().card()->isVisible());
  // The date changes from run to run, so the sixth text is compared with itself; the first five
  // and the count of six are still checked.
  EXPECT_EQ(grid->support().card()->factTexts(),
            (QStringList{"Indexed", "1 passage", "Size", "5 bytes", "Modified",
                         grid->support().card()->factTexts().value(5)}));
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(viewport, &leave);
  EXPECT_EQ(grid->support().card(), nullptr);

  // Passing over in less than half a second, and resting on a folder, open nothing.
  sendMouse(viewport, QEvent::MouseMove, file);
  main_.advance(300ms);
  QApplication::sendEvent(viewport, &leave);
  // Well past the half second, so a wait that the leave had not cancelled would have opened the
  // card by now.
  main_.advance(1s);
  EXPECT_EQ(grid->support().card(), nullptr);
  sendMouse(viewport, QEvent::MouseMove, grid->tileRect(rowOf("z")).center());
  main_.advance(1s);
  EXPECT_EQ(grid->support().card(), nullptr);

  // The list's name cell follows the same rule.
  view->setViewMode(DocumentBrowserView::ViewMode::list);
  DocumentTableView* table = view->table();
  // Lets the newly shown table lay itself out before the cell's rectangle is asked for.
  QApplication::processEvents();
  const QPoint cell = table->visualRect(table->model()->index(0, EntryTableModel::name)).center();
  sendMouse(table->viewport(), QEvent::MouseMove, cell);
  main_.advance(500ms);
  ASSERT_NE(table->support().card(), nullptr);
  EXPECT_EQ(table->support().card()->entry().name, "a2.pdf");
}

TEST_F(BrowserViewTest, ContextMenuActionsGoThroughTheModelAndItsGuard) {
  auto view = makeView();
  std::vector<QString> prompts;
  auto subscription =
      bus_.subscribe(std::string(notifications::startConversation),
                     [&](const QVariantMap& info) { prompts.push_back(info["prompt"].toString()); });
  // Builds a new menu for each call, as a right click would, and finds the action by its text. An
  // action that is off or not there fails the test instead of being passed over.
  auto trigger = [&](const DocumentBrowserModel::Entry& entry, const QString& title) {
    auto menu = entryMenu(*model_, entry);
    for (QAction* action : menu->actions())
      if (action->text() == title) {
        EXPECT_TRUE(action->isEnabled()) << title.toStdString();
        action->trigger();
        return;
      }
    ADD_FAILURE() << "no " << title.toStdString();
  };
  const DocumentBrowserModel::Entry indexed = model_->entries()[rowOf("a2.pdf")];
  trigger(indexed, "Ask About This");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].toStdString(), "Tell me about \"a2.pdf\" — summarize what it is and the key details.");
  trigger(indexed, "Open");
  trigger(indexed, "Show in File Manager");
  trigger(indexed, "Copy Path");
  // Copy Path gives the path as listed, while open and reveal get it with symbolic links resolved.
  // The two can differ when the temporary folder itself lies behind a link.
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), indexed.url.string());
  const std::string resolved = fs::canonical(indexed.url).string();
  EXPECT_EQ(clipboardDesktop_.calls, (std::vector<std::string>{"open " + resolved, "reveal " + resolved}));

  // A row naming a file outside the root is listed but never opened or revealed.
  DocumentBrowserModel::Entry forged = indexed;
  // Just the path changes: the name and index data are still those of a2.pdf, so a refusal can
  // come only from where the file lies.
  forged.url = home_.write("outside/secret.txt", "x");
  trigger(forged, "Open");
  trigger(forged, "Show in File Manager");
  EXPECT_EQ(clipboardDesktop_.calls.size(), 2u);

  // Ask About This is there but off for a file the index does not list.
  auto menu = entryMenu(*model_, model_->entries()[rowOf("A10.pdf")]);
  EXPECT_FALSE(menu->actions().at(0)->isEnabled());
  // A folder opens inside the browser.
  trigger(model_->entries()[rowOf("z")], "Open");
  // Checked without settle(): the current folder changes as soon as the open is asked for, not
  // when its listing arrives.
  EXPECT_EQ(model_->current(), docs() / "z");
}

TEST_F(BrowserViewTest, BreadcrumbsErrorsAndProgress) {
  auto view = makeView();
  EXPECT_EQ(view->crumbLabels(), QStringList{"Documents"});
  // The last crumb is the folder already shown, so it is off; at the root that is the only one.
  EXPECT_FALSE(view->crumbButtons().at(0)->isEnabled());
  model_->open(docs() / "z" / "inner");
  EXPECT_TRUE(view->showsProgress());
  EXPECT_EQ(view->grid()->model()->rowCount(), 4);  // the previous folder stays while listing
  settle();
  QApplication::processEvents();
  EXPECT_FALSE(view->showsProgress());
  EXPECT_EQ(view->crumbLabels(), (QStringList{"Documents", "z", "inner"}));
  const auto crumbs = view->crumbButtons();
  EXPECT_TRUE(crumbs[0]->isEnabled());
  EXPECT_TRUE(crumbs[1]->isEnabled());
  EXPECT_FALSE(crumbs[2]->isEnabled());
  crumbs[1]->click();
  settle();
  EXPECT_EQ(model_->current(), docs() / "z");

  model_->open(docs() / "missing");
  settle();
  EXPECT_TRUE(view->showsError());
  // The message names just the last part of the path, not the whole of it.
  EXPECT_EQ(view->errorText().toStdString(), "Can't read missing — is it downloaded?");
  EXPECT_FALSE(view->grid()->isVisible());
  view->setViewMode(DocumentBrowserView::ViewMode::list);
  // The error belongs to the folder, not to the grid, so changing the mode must not hide it.
  EXPECT_TRUE(view->showsError());
}

}  // namespace
}  // namespace halyard
