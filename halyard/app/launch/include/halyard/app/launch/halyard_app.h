#pragma once
// The app's state and its launch sequence, before any window exists. A normal start prepares
// the helpers (which rewrites config.json), queues the helpers' and the model's start on the
// main thread, stops the helpers on quit, chooses the agent backend, builds the chat store and
// the phone-link server and starts the server when a phone is paired or a self-test asks.
// "--selftest-punch" and "--selftest-phonelink" instead run one diagnostic that ends the
// process, with helpers and model left alone and a chat that cannot answer.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QObject>

#include "halyard/tools/agent_types/agent_backend.h"
#include "halyard/chat/session/chat_store.h"
#include "halyard/base/foundation/agent_error.h"
#include "halyard/base/foundation/event_bus.h"
#include "halyard/app/launch/launch_arguments.h"

namespace halyard {

// What the launch drives. Parts whose issues have not landed yet come as inert stand-ins.
struct LaunchHelpers {
  virtual ~LaunchHelpers() = default;
  virtual void prepare() = 0;  // blocks until config.json carries the indexers' addresses
  virtual void start() = 0;
  virtual void stop() = 0;     // terminates the helper children before returning
};

struct LaunchModel {
  virtual ~LaunchModel() = default;
  virtual void start() = 0;
};

struct PhoneLinkServer {
  virtual ~PhoneLinkServer() = default;
  virtual void start() = 0;
};

struct PairedPhone {
  virtual ~PairedPhone() = default;
  virtual bool isPaired() = 0;
};

struct FirstRunTour {
  virtual ~FirstRunTour() = default;
  virtual bool needsOnboarding(const LaunchArguments& arguments) = 0;
};

// A start that is only recorded (tests, and diagnostic runs that must not listen).
class RecordedServerStart final : public PhoneLinkServer {
 public:
  void start() override { ++starts_; }
  int starts() const { return starts_; }

 private:
  int starts_ = 0;
};

// Until pairing lands: no phone is paired.
struct NoPairedPhone final : PairedPhone {
  bool isPaired() override { return false; }
};

// A launch that never shows the tour, so the helpers start at once (tests).
struct NoFirstRunTour final : FirstRunTour {
  bool needsOnboarding(const LaunchArguments&) override { return false; }
};

using BackendFactory = std::function<AgentResult<std::shared_ptr<AgentBackend>>()>;

// The local backend, or one that cannot answer and says why.
std::shared_ptr<AgentBackend> chooseBackend(const BackendFactory& makeBackend);

enum class AppTab { chat, library };

class IndexMonitor;
class PermissionMonitor;
class SettingsStore;

class HalyardApp final : public QObject {
  Q_OBJECT

 public:
  struct Services {
    MainExecutor& main;
    Workers& workers;
    LaunchHelpers& helpers;
    LaunchModel& model;
    PhoneLinkServer& server;
    PairedPhone& pairing;
    FirstRunTour& tour;
    ConversationStore* history;
    std::function<ModelState()> modelState;
    BackendFactory makeBackend;
    // Registers a call for when the app is about to quit.
    std::function<void(std::function<void()>)> onQuit;
    std::function<void()> runPunchSelfTest;
    std::function<void()> runPhoneLinkSelfTest;
    std::function<void()> runModelSelfTest;
    // The app's watcher of the indexers, its settings and its Messages-access monitor; nothing
    // in tests that do not need them.
    IndexMonitor* monitor = nullptr;
    SettingsStore* settingsStore = nullptr;
    PermissionMonitor* permissions = nullptr;
  };

  HalyardApp(Services services, LaunchArguments arguments);

  ~HalyardApp() override;

  ChatStore& store() { return *store_; }
  IndexMonitor* monitor() const { return services_.monitor; }
  SettingsStore* settingsStore() const { return services_.settingsStore; }
  PermissionMonitor* permissions() const { return services_.permissions; }
  const LaunchArguments& arguments() const { return arguments_; }
  bool showOnboarding() const { return showOnboarding_; }
  bool isDiagnosticRun() const { return diagnostic_; }
  AppTab tab() const { return tab_; }
  void setTab(AppTab tab);
  bool replayingTour = false;
  // The status-bar item and hot key, made when the chat tab is first shown and kept for the
  // life of the process.
  std::unique_ptr<QObject> quickAccess;

  // A question handed over from elsewhere (the first-run tour, a "start conversation" request):
  // a fresh conversation in the chat tab with the question in the draft, not yet sent. Without
  // a text nothing happens. True when the composer should take the focus.
  bool startConversation(const std::optional<std::string>& prompt);

  // Chooses the backend again (after the configuration changed) and hands it to the store.
  void rebuildBackend();

  // The phone-link server, started whatever the pairing says (the devices pane asks for it).
  void startServer() { services_.server.start(); }
  void startServerIfPaired();

  // The notifications the main window answers: "SettingsStore.changed" rebuilds the backend,
  // "AgentServer.startRequested" starts the server, "PairingStore.changed" starts it once a
  // phone is paired, "ChatView.startConversation" hands its "prompt" to startConversation and
  // then posts "ChatView.focusComposer". Posts from any thread land on the main thread.
  void observeNotifications(EventBus& bus);

  // The Help menu's "Welcome Tour": the tour takes the window's place and records nothing.
  void replayTour();
  // The tour ended: the tabs come back, the blocker is checked again, and a picked suggestion
  // becomes the draft of a fresh conversation. True when the composer should take the focus.
  bool finishTour(const std::optional<std::string>& suggestion);

 Q_SIGNALS:
  void tabChanged();
  void showOnboardingChanged();

 private:
  void launchDiagnostic();
  void launchNormally();

  Services services_;
  LaunchArguments arguments_;
  bool showOnboarding_ = false;
  bool diagnostic_ = false;
  AppTab tab_ = AppTab::chat;
  std::unique_ptr<ChatStore> store_;
  std::vector<EventBus::Subscription> subscriptions_;
};

}  // namespace halyard
