#pragma once
// App-wide notifications: a name of the form Type.event and an optional dictionary of extra
// values ("user information"). Posting calls every handler subscribed to that name, on the
// posting thread, before post() returns; handlers that need the main thread post there
// themselves. The app makes one bus at launch and passes it to whoever posts or listens.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <QVariantMap>

namespace halyard {

// The notification names the app's parts use to reach each other.
namespace notifications {
inline constexpr std::string_view settingsChanged = "SettingsStore.changed";
inline constexpr std::string_view modelBecameReady = "ModelManager.becameReady";
inline constexpr std::string_view focusComposer = "ChatView.focusComposer";
inline constexpr std::string_view startConversation = "ChatView.startConversation";  // user info: "prompt"
inline constexpr std::string_view pairingChanged = "PairingStore.changed";
inline constexpr std::string_view agentServerStartRequested = "AgentServer.startRequested";
// What the secret store tells the user (it asks the keyring, or keeps a private file); user info:
// "text". Posted on the main thread.
inline constexpr std::string_view secretsNotice = "SecretStore.notice";
}  // namespace notifications

class EventBus {
 public:
  using Handler = std::function<void(const QVariantMap& userInfo)>;

  // Keeps a handler subscribed while it lives; destroying it (or reset()) unsubscribes. After
  // that returns, the handler is not called again, though a call already running on another
  // thread may still be finishing.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }
    void reset();

   private:
    friend class EventBus;
    Subscription(std::weak_ptr<EventBus*> bus, uint64_t id) : bus_(std::move(bus)), id_(id) {}
    std::weak_ptr<EventBus*> bus_;
    uint64_t id_ = 0;
  };

  EventBus();
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  [[nodiscard]] Subscription subscribe(std::string name, Handler handler);
  void post(std::string_view name, const QVariantMap& userInfo = {});

 private:
  struct Entry {
    uint64_t id;
    std::string name;
    std::shared_ptr<Handler> handler;
  };
  void unsubscribe(uint64_t id);

  std::shared_ptr<EventBus*> self_;  // subscriptions hold it weakly, so they may outlive the bus
  std::mutex mutex_;
  std::vector<Entry> entries_;
  uint64_t nextId_ = 1;
};

}  // namespace halyard
