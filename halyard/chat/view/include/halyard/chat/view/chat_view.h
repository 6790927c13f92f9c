#pragma once
// The app's main screen: one conversation with the assistant. From top to bottom: the banner
// when the assistant cannot answer, the header with the index status and the persona, the
// messages (or a greeting with suggested questions), and the composer. Its toolbar opens the
// history and starts a new conversation. Everything it shows comes from the chat store; it
// keeps only visual state (the closing flourish, whether the history sheet is open).

#include <QWidget>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "halyard/chat/suggestions/answer_venue.h"
#include "halyard/helpers/model_settings/model_pane.h"
#include "halyard/chat/presentation/chat_window_rules.h"
#include "halyard/chat/presentation/closing_flourish.h"
#include "halyard/chat/view/conversations_view.h"
#include "halyard/chat/view/strips.h"
#include "halyard/base/foundation/event_bus.h"

class QAction;
class QLabel;
class QPlainTextEdit;
class QPropertyAnimation;
class QPushButton;
class QScrollArea;
class QToolBar;
class QToolButton;
class QVBoxLayout;

namespace halyard {

class BrambleSprite;
class ChatStore;
class IndexMonitor;
class MessageRow;
class SuggestionList;

class ChatView final : public QWidget {
  Q_OBJECT

 public:
  struct Services {
    ChatStore& store;
    IndexMonitor* monitor = nullptr;  // nothing: no status pill, the venue's example questions
    AnswerVenue venue = AnswerVenue::thisMac();
    MainExecutor& main;
    EventBus* bus = nullptr;          // "ChatView.focusComposer" arrives here
    std::function<bool()> webSearchEnabled = {};      // the saved setting, read again on showing
    CitationStrip::DocumentRoot documentRoot = {};    // where cited files may be opened
    PlatformActions actions = PlatformActions::desktop();
    std::function<size_t(size_t)> pick = {};          // a random index below n (default: random)
    std::function<std::chrono::system_clock::time_point()> now = {};  // the history's times
    ConversationsView::Prompts prompts = ConversationsView::Prompts::dialogs();
    // The action the model's state offers (Download, Resume, Try Again: the model manager's),
    // which the banner's button performs before it looks again; empty: the button only looks
    // again.
    std::function<std::optional<ModelAction>()> modelAction = {};
    std::function<void(ModelAction::Kind)> act = {};
  };

  explicit ChatView(Services services, QWidget* parent = nullptr);
  ~ChatView() override;

  QToolBar* toolBar() const { return toolBar_; }

  // The parts, for tests and screenshots.
  QPlainTextEdit* composer() const;
  QToolButton* sendButton() const { return send_; }
  QToolButton* stopButton() const { return stop_; }
  QAction* historyAction() const { return history_; }
  QAction* newConversationAction() const { return newConversation_; }
  QWidget* banner() const { return banner_; }
  QPushButton* retryButton() const { return retry_; }
  bool bannerShowsSpinner() const;
  QWidget* header() const { return header_; }
  chat_rules::HeaderSprite headerSprite() const { return shownSprite_; }
  QWidget* greeting() const { return greeting_; }
  SuggestionList* suggestions() const { return suggestions_; }
  MessageRow* row(const Uuid& id) const;
  size_t rowCount() const { return rows_.size(); }
  ConversationsView* historySheet() const { return sheet_; }
  bool showingHistory() const { return sheet_ != nullptr; }
  const ClosingFlourish& flourish() const { return *flourish_; }
  // How often the list was asked to bring the newest message into view.
  int scrollRequests() const { return scrollRequests_; }
  bool webSearchEnabled() const { return webSearchEnabled_; }

  void showHistory();
  void focusComposer();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QWidget* buildBanner();
  QWidget* buildHeader();
  QWidget* buildList();
  QWidget* buildComposer();
  void buildToolBar();
  QWidget* buildGreeting();

  void syncMessages();
  void syncRetry();
  void syncBanner();
  void syncHeader();
  void syncComposer();
  void syncDraft();
  void scrollToNewest();

  Services services_;
  ChatStore& store_;
  std::unique_ptr<ClosingFlourish> flourish_;
  bool webSearchEnabled_ = true;
  std::optional<chat_rules::FollowKey> followed_;
  int scrollRequests_ = 0;
  bool scrollPending_ = false;                     // one scroll per turn of the event loop
  QPropertyAnimation* scrollAnimation_ = nullptr;  // reused: a new answer token restarts it
  chat_rules::HeaderSprite shownSprite_;
  EventBus::Subscription focusSubscription_;

  QToolBar* toolBar_ = nullptr;
  QAction* history_ = nullptr;
  QAction* newConversation_ = nullptr;
  QWidget* banner_ = nullptr;
  QLabel* bannerIcon_ = nullptr;
  QWidget* bannerSpinner_ = nullptr;
  QLabel* bannerText_ = nullptr;
  QPushButton* retry_ = nullptr;
  QWidget* header_ = nullptr;
  QWidget* headerDivider_ = nullptr;
  QLabel* pill_ = nullptr;
  BrambleSprite* headerSprite_ = nullptr;
  QLabel* hero_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QVBoxLayout* rowsLayout_ = nullptr;
  QWidget* greeting_ = nullptr;
  QLabel* privacyNote_ = nullptr;
  SuggestionList* suggestions_ = nullptr;
  std::map<Uuid, MessageRow*> rows_;
  QPlainTextEdit* composer_ = nullptr;
  QToolButton* send_ = nullptr;
  QToolButton* stop_ = nullptr;
  ConversationsView* sheet_ = nullptr;
};

}  // namespace halyard
