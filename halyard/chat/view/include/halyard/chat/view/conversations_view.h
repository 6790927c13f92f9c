#pragma once
// The history sheet: the saved conversations, newest first (at most 200), to reopen, rename,
// delete one or delete all after a confirmation. It reads the list through the chat store and
// makes every change through it; the store's history revision tells it when to read again.

#include <QDialog>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "halyard/chat/history/conversation_store.h"

class QListWidget;
class QPushButton;
class QStackedWidget;
class QLabel;

namespace halyard {

class ChatStore;

class ConversationsView final : public QDialog {
  Q_OBJECT

 public:
  struct Prompts {
    // The delete-all confirmation: true for "Delete All".
    std::function<bool(QWidget* parent)> confirmDeleteAll;
    // The rename prompt pre-filled with the title: the text on "Save", nothing on "Cancel".
    std::function<std::optional<QString>(QWidget* parent, const QString& title)> askTitle;
    static Prompts dialogs();
  };

  ConversationsView(ChatStore& store, std::function<std::chrono::system_clock::time_point()> now, Prompts prompts,
                    QWidget* parent = nullptr);

  void reload();
  const std::vector<ConversationSummary>& conversations() const { return conversations_; }
  int reloads() const { return reloads_; }

  // What the row actions do, by position in the list.
  void openRow(int row);
  void renameRow(int row);
  void deleteRow(int row);
  // The list's delete action on the chosen rows, in ascending order.
  void deleteRows(std::vector<int> rows);
  void deleteAll();

  // The row's visible texts: title, detail, whether it is marked current.
  struct RowLook {
    QString title;
    QString detail;
    bool current;
    bool bold;
  };
  RowLook rowLook(int row) const;
  bool showsEmptyState() const;
  QString emptyTitle() const;
  QPushButton* deleteAllButton() const { return deleteAll_; }
  QListWidget* list() const { return list_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void fill();

  ChatStore& store_;
  std::function<std::chrono::system_clock::time_point()> now_;
  Prompts prompts_;
  std::vector<ConversationSummary> conversations_;
  int reloads_ = 0;
  QListWidget* list_;
  QPushButton* deleteAll_;
  QStackedWidget* pages_;
  QLabel* emptyTitle_;
  QLabel* emptyMessage_;
};

}  // namespace halyard
