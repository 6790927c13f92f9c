/*
 * Shows the saved conversations in a dialog, where they can be opened, renamed and deleted, with
 * an empty page when there are none. reload() takes a copy of the list from the store and fill()
 * draws it, so a row number in the widget is also an index into conversations_. The actions go to
 * the store, whose signals bring the view up to date. Since this can replace conversations_ in the
 * middle of an action, the action methods copy what they need before they call out. Questions to
 * the user go through prompts_, which the creator supplies.
 */
#include "halyard/chat/view/conversations_view.h"

#include <QHBoxLayout>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "halyard/ui/bramble_view/bramble_sprite.h"
#include "halyard/chat/session/chat_store.h"
#include "halyard/chat/presentation/chat_window_rules.h"
#include "view_parts.h"

namespace halyard {

using look::Hierarchy;
using look::TextStyle;
using view_parts::qs;

ConversationsView::Prompts ConversationsView::Prompts::dialogs() {
  return {
      [](QWidget* parent) {
        QMessageBox box(QMessageBox::Warning, tr("Delete every saved conversation?"), tr("Delete every saved conversation?"),
                        QMessageBox::NoButton, parent);
        box.setInformativeText(tr("This cannot be undone."));
        QPushButton* remove = box.addButton(tr("Delete All"), QMessageBox::DestructiveRole);
        box.addButton(tr("Cancel"), QMessageBox::RejectRole);
        box.exec();
        // Only the Delete All button counts as consent; Cancel and Escape both give false.
        return box.clickedButton() == remove;
      },
      [](QWidget* parent, const QString& title) -> std::optional<QString> {
        QInputDialog dialog(parent);
        dialog.setWindowTitle(tr("Rename conversation"));
        dialog.setLabelText(tr("Rename conversation"));
        dialog.setTextValue(title);
        dialog.setOkButtonText(tr("Save"));
        dialog.setCancelButtonText(tr("Cancel"));
        // QInputDialog has no setter for a placeholder, so its line edit is looked up among its
        // children, after setTextValue has put the dialog into text mode.
        if (auto* field = dialog.findChild<QLineEdit*>()) field->setPlaceholderText(tr("Title"));
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        return dialog.textValue();
      },
  };
}

ConversationsView::ConversationsView(ChatStore& store, std::function<std::chrono::system_clock::time_point()> now,
                                     Prompts prompts, QWidget* parent)
    : QDialog(parent), store_(store), now_(std::move(now)), prompts_(std::move(prompts)) {
  setWindowTitle(tr("History"));
  setMinimumSize(360, 420);
  auto* stack = new QVBoxLayout(this);
  auto* bar = new QHBoxLayout;
  auto* done = new QPushButton(tr("Done"));
  connect(done, &QPushButton::clicked, this, &QDialog::accept);
  bar->addWidget(done);
  bar->addStretch(1);
  bar->addWidget(view_parts::text(tr("History"), TextStyle::headline));
  bar->addStretch(1);
  deleteAll_ = new QPushButton(tr("Delete All"));
  QPalette red = deleteAll_->palette();
  red.setColor(QPalette::ButtonText, QColor(214, 48, 49));
  deleteAll_->setPalette(red);
  connect(deleteAll_, &QPushButton::clicked, this, &ConversationsView::deleteAll);
  bar->addWidget(deleteAll_);
  stack->addLayout(bar);

  pages_ = new QStackedWidget;
  list_ = new QListWidget;
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) { openRow(list_->row(item)); });
  connect(list_, &QListWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    // A click on empty space finds no item and gives row -1, so no menu opens.
    const int row = list_->row(list_->itemAt(at));
    if (row < 0) return;
    QMenu menu(this);
    menu.addAction(tr("Rename"), this, [this, row] { renameRow(row); });
    menu.addAction(tr("Delete"), this, [this, row] { deleteRow(row); });
    // exec() returns after the menu has closed, so the menu can live on the stack.
    menu.exec(list_->viewport()->mapToGlobal(at));
  });
  pages_->addWidget(list_);

  auto* empty = new QWidget;
  auto* emptyStack = new QVBoxLayout(empty);
  emptyStack->setContentsMargins(32, 32, 32, 32);
  emptyStack->setSpacing(10);
  emptyStack->addStretch(1);
  emptyStack->addWidget(new BrambleSprite(48.0), 0, Qt::AlignHCenter);
  emptyTitle_ = view_parts::text({}, TextStyle::headline);
  emptyTitle_->setAlignment(Qt::AlignCenter);
  emptyStack->addWidget(emptyTitle_);
  emptyMessage_ = view_parts::text({}, TextStyle::callout, Hierarchy::secondary);
  emptyMessage_->setAlignment(Qt::AlignCenter);
  emptyMessage_->setWordWrap(true);
  emptyStack->addWidget(emptyMessage_);
  emptyStack->addStretch(1);
  pages_->addWidget(empty);
  stack->addWidget(pages_, 1);

  // A changed history needs a fresh list from the store. A changed current conversation moves only
  // the check mark and the bold title, so drawing the copy again is enough.
  connect(&store_, &ChatStore::historyRevisionChanged, this, &ConversationsView::reload);
  connect(&store_, &ChatStore::conversationIDChanged, this, &ConversationsView::fill);
  reload();
}

// An unavailable history is treated as an empty list. fill() then shows the empty page, and
// emptyHistoryTexts is told which of the two cases it is.
void ConversationsView::reload() {
  conversations_ = store_.historyAvailable() ? store_.recentConversations() : std::vector<ConversationSummary>{};
  ++reloads_;
  fill();
}

void ConversationsView::fill() {
  // clear() deletes the items together with the row widgets set on them, so pointers to either do
  // not outlive a refill.
  list_->clear();
  for (size_t i = 0; i < conversations_.size(); ++i) {
    const RowLook look = rowLook(static_cast<int>(i));
    auto* row = new QWidget;
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(6, 2, 6, 2);
    line->setSpacing(10);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    QLabel* title = view_parts::text({}, TextStyle::body);
    QFont font = title->font();
    font.setWeight(look.bold ? QFont::DemiBold : QFont::Normal);
    title->setFont(font);
    // Measured after the weight is set, because a bold title is wider and would otherwise be cut
    // too late. A title over 300 pixels ends in an ellipsis.
    title->setText(title->fontMetrics().elidedText(look.title, Qt::ElideRight, 300));
    texts->addWidget(title);
    texts->addWidget(view_parts::text(look.detail, TextStyle::caption, Hierarchy::secondary));
    line->addLayout(texts);
    line->addStretch(1);
    if (look.current) line->addWidget(view_parts::symbol("checkmark", TextStyle::caption, view_parts::level(Hierarchy::secondary)));
    // Constructing the item with the list appends it, which keeps item i in line with
    // conversations_[i]. The size hint is read only now that the row has its contents.
    auto* item = new QListWidgetItem(list_);
    item->setSizeHint(row->sizeHint());
    list_->setItemWidget(item, row);
  }
  const auto [title, message] = chat_rules::emptyHistoryTexts(store_.historyAvailable());
  emptyTitle_->setText(qs(title));
  emptyMessage_->setText(qs(message));
  // Page 0 is the list and page 1 the empty page, in the order the constructor added them;
  // showsEmptyState() relies on the same numbers.
  pages_->setCurrentIndex(conversations_.empty() ? 1 : 0);
  deleteAll_->setEnabled(!conversations_.empty());
}

// The row must exist: at() throws for one out of range. A store without a current conversation
// marks no row, and the current row is also the bold one.
ConversationsView::RowLook ConversationsView::rowLook(int row) const {
  const ConversationSummary& summary = conversations_.at(static_cast<size_t>(row));
  const bool current = store_.conversationID() && *store_.conversationID() == summary.id;
  return {qs(summary.title), qs(chat_rules::historyDetail(summary, now_())), current, current};
}

bool ConversationsView::showsEmptyState() const { return pages_->currentIndex() == 1; }
QString ConversationsView::emptyTitle() const { return emptyTitle_->text(); }

void ConversationsView::openRow(int row) {
  if (row < 0 || row >= static_cast<int>(conversations_.size())) return;
  // A copy: opening saves the conversation on screen first, which reloads the list under us.
  const std::string id = conversations_[static_cast<size_t>(row)].id;
  store_.open(id);
  accept();
}

void ConversationsView::renameRow(int row) {
  if (row < 0 || row >= static_cast<int>(conversations_.size())) return;
  // A copy, because the prompt can run its own event loop, in which a reload may replace
  // conversations_. A cancelled prompt gives no title and leaves the name alone.
  const ConversationSummary summary = conversations_[static_cast<size_t>(row)];
  if (auto title = prompts_.askTitle(this, qs(summary.title))) store_.rename(summary.id, title->toStdString());
}

void ConversationsView::deleteRow(int row) { deleteRows({row}); }

void ConversationsView::deleteRows(std::vector<int> rows) {
  // Sorting makes the deletes run in list order, whatever order the selection came in. With three
  // conversations, rows {3, 1} become {1, 3}; row 3 does not exist and is skipped, so one
  // conversation is removed.
  std::sort(rows.begin(), rows.end());
  // The identifiers are taken first: each delete reloads the list under us.
  std::vector<std::string> ids;
  for (int row : rows) {
    if (row >= 0 && row < static_cast<int>(conversations_.size())) ids.push_back(conversations_[static_cast<size_t>(row)].id);
  }
  for (const std::string& id : ids) store_.remove(id);
}

void ConversationsView::deleteAll() {
  // The emptiness test comes first, so nobody is asked to confirm deleting nothing. A refusal
  // keeps the dialog open.
  if (conversations_.empty() || !prompts_.confirmDeleteAll(this)) return;
  store_.removeAll();
  accept();
}

void ConversationsView::keyPressEvent(QKeyEvent* event) {
  // The keys delete only while the list has the focus, and without a prompt. Other keys go on to
  // QDialog, where Escape closes the dialog.
  if ((event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace) && list_->hasFocus()) {
    std::vector<int> rows;
    for (QListWidgetItem* item : list_->selectedItems()) rows.push_back(list_->row(item));
    deleteRows(rows);
    return;
  }
  QDialog::keyPressEvent(event);
}

}  // namespace halyard
