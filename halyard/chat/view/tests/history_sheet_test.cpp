/*
 * Checks the sheet of saved conversations against a real history file. Finished turns fill the
 * history, one conversation for each when newConversation() comes between them, and a
 * ConversationsView made afterwards lists them newest first, so the order of the turns decides
 * which row a number means. Row calls or a mouse click then rename, delete or open, and the checks
 * read both the sheet's list and the store's open conversation. Prompts open no dialog: they
 * answer from values the test has set.
 */
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include "chat_fixture.h"
#include "halyard/chat/view/conversations_view.h"

namespace halyard {
namespace {

class HistorySheetTest : public ChatFixture {
 protected:
  // The lambdas read confirm_ and answer_ when they are called, not when the sheet is made, so a
  // test can change its answer between two calls on one sheet.
  ConversationsView::Prompts prompts() {
    return {[this](QWidget*) { return confirm_; }, [this](QWidget*, const QString& title) -> std::optional<QString> {
              askedWith_ = title;
              return answer_;
            }};
  }
  std::unique_ptr<ConversationsView> sheet() {
    return std::make_unique<ConversationsView>(*store_, [this] { return clock_.wallNow(); }, prompts());
  }

  // Declines by default, so a test has to agree before a delete-all goes through.
  bool confirm_ = false;
  std::optional<QString> answer_;
  // The title the rename prompt was given, kept so that a test can compare it with the row's.
  QString askedWith_;
};

TEST_F(HistorySheetTest, EmptyStates) {
  auto view = sheet();
  EXPECT_TRUE(view->showsEmptyState());
  EXPECT_EQ(view->emptyTitle(), "Nothing saved yet");
  EXPECT_FALSE(view->deleteAllButton()->isEnabled());
}

class NoHistoryTest : public ChatFixture {
 protected:
  // With false the fixture opens no conversations file and hands the store a null history.
  NoHistoryTest() : ChatFixture(false) {}
};

TEST_F(NoHistoryTest, UnavailableHistory) {
  // The confirmation would say yes, so the button being off comes from the missing history and not
  // from a refusal.
  ConversationsView view(*store_, [this] { return clock_.wallNow(); },
                         {[](QWidget*) { return true; }, [](QWidget*, const QString&) { return std::nullopt; }});
  EXPECT_EQ(view.emptyTitle(), "History isn't available");
  EXPECT_FALSE(view.deleteAllButton()->isEnabled());
}

TEST_F(HistorySheetTest, RowsMarkTheCurrentConversationAndFollowTheRevision) {
  turn("first question", "one");
  // Without this the second question would join the first conversation and the sheet would have
  // one row.
  store_->newConversation();
  settle();
  turn("second question", "two");
  auto view = sheet();
  ASSERT_EQ(view->conversations().size(), 2u);
  EXPECT_EQ(view->rowLook(0).current, true);  // the open one, newest first
  EXPECT_EQ(view->rowLook(0).bold, true);
  EXPECT_EQ(view->rowLook(1).current, false);
  // One turn counts as two messages, the question and its answer.
  EXPECT_TRUE(view->rowLook(1).detail.endsWith("2 messages"));

  const int reloads = view->reloads();
  turn("third", "three");  // a saved turn raises the revision: the list is read again
  EXPECT_GT(view->reloads(), reloads);

  store_->newConversation();
  settle();
  // No saved conversation is open after newConversation(), so no row may carry the mark.
  view->reload();
  for (int i = 0; i < static_cast<int>(view->conversations().size()); ++i) EXPECT_FALSE(view->rowLook(i).current);
}

TEST_F(HistorySheetTest, RenameDeleteAndDeleteAll) {
  turn("alpha", "a");
  store_->newConversation();
  settle();
  turn("beta", "b");
  store_->newConversation();
  settle();
  turn("gamma", "c");
  auto view = sheet();
  ASSERT_EQ(view->conversations().size(), 3u);

  // Copied now, because the store has no conversation id once row 0 has been deleted.
  const std::string current = *store_->conversationID();
  // A title of spaces is dropped after the prompt, and the row keeps its name. "  Tides  " is then
  // saved without the spaces around it.
  answer_ = "   ";
  view->renameRow(0);
  EXPECT_EQ(askedWith_, QString::fromStdString(view->conversations()[0].title));
  EXPECT_NE(view->conversations()[0].title, "");
  answer_ = "  Tides  ";
  view->renameRow(0);
  settle();
  EXPECT_EQ(view->conversations()[0].title, "Tides");

  // Deleting the current conversation clears the chat; the sheet stays open with the rest.
  view->deleteRow(0);
  settle();
  EXPECT_FALSE(store_->conversationID().has_value());
  EXPECT_TRUE(store_->messages().empty());
  EXPECT_EQ(view->conversations().size(), 2u);
  for (const auto& summary : view->conversations()) EXPECT_NE(summary.id, current);

  confirm_ = false;
  // Declined, this leaves both remaining rows; agreed to below, it empties the list and closes the
  // sheet as accepted.
  view->deleteAll();
  EXPECT_EQ(view->conversations().size(), 2u);
  confirm_ = true;
  view->deleteAll();
  settle();
  EXPECT_TRUE(view->conversations().empty());
  EXPECT_EQ(view->result(), QDialog::Accepted);
}

TEST_F(HistorySheetTest, DeletingChosenRowsAndOpening) {
  for (const char* question : {"one", "two", "three", "four"}) {
    turn(question, "answer");
    store_->newConversation();
    settle();
  }
  auto view = sheet();
  ASSERT_EQ(view->conversations().size(), 4u);
  const std::string keptFirst = view->conversations()[0].id;
  const std::string keptThird = view->conversations()[2].id;
  // Both numbers mean positions in the list before the call: of rows 0 to 3, rows 0 and 2 must
  // remain. Removing row 1 first and then counting again would make 3 point past the end.
  view->deleteRows({3, 1});
  settle();
  ASSERT_EQ(view->conversations().size(), 2u);
  EXPECT_EQ(view->conversations()[0].id, keptFirst);
  EXPECT_EQ(view->conversations()[1].id, keptThird);

  // The kept third row has moved up to position 1.
  view->openRow(1);
  settle();
  EXPECT_EQ(store_->conversationID(), keptThird);
  EXPECT_EQ(view->result(), QDialog::Accepted);
}

// Opening a saved conversation while another saved one is open re-saves the one on screen, which
// reloads the list under the click: the sheet must still open the row that was clicked.
TEST_F(HistorySheetTest, ClickingAnotherSavedConversationOpensItWhileOneIsOpen) {
  turn("first question", "one");
  store_->newConversation();
  settle();
  turn("second question", "two");
  store_->newConversation();
  settle();

  // Finds the row by title in a fresh sheet and clicks it as a user would. The id is copied before
  // the click, since the click can reload the list.
  auto clickRow = [this](const std::string& title) -> std::string {
    auto view = sheet();
    view->show();
    settle();
    int row = -1;
    for (int i = 0; i < static_cast<int>(view->conversations().size()); ++i) {
      if (view->conversations()[static_cast<size_t>(i)].title == title) row = i;
    }
    // ASSERT_* returns without a value and does not compile in a function that returns a string,
    // so an EXPECT and an explicit return stand in for it.
    EXPECT_GE(row, 0) << title;
    if (row < 0) return {};
    const std::string id = view->conversations()[static_cast<size_t>(row)].id;
    QListWidget* list = view->list();
    QListWidgetItem* item = list->item(row);
    EXPECT_NE(item, nullptr);
    if (item == nullptr) return {};
    // visualItemRect() is in viewport coordinates, so the click goes to the viewport and not to
    // the list itself.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(item).center());
    settle();
    EXPECT_EQ(view->result(), QDialog::Accepted);
    return id;
  };

  const std::string first = clickRow("first question");
  EXPECT_EQ(store_->conversationID(), first);
  // A save made from here on carries a later time, so it can change the order of the rows while
  // the click is handled.
  clock_.advance(std::chrono::seconds(5));
  const std::string second = clickRow("second question");
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(store_->conversationID(), second);
  ASSERT_FALSE(store_->messages().empty());
  EXPECT_EQ(store_->messages().front().text, "second question");
}

}  // namespace
}  // namespace halyard
