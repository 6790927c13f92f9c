#pragma once
// The app's one display-only view of the paired phone: unpaired, idle, connected, or working
// (thinking, then writing). The server reports authenticated connections opening and closing,
// the turn runner reports requests beginning, their first token and their end; the monitor
// folds these with the stored pairing and the time of the last contact. A contact keeps the
// phone "connected" for 120 s; a timer re-evaluates half a second after that window closes.
//
// Main thread only. changed() fires on every recompute, also when the state stays the same.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <QObject>

#include "common/cancel_flag.h"
#include "halyard/base/foundation/clock.h"
#include "halyard/base/foundation/event_bus.h"
#include "halyard/base/foundation/main_executor.h"
#include "halyard/phonelink/pairing/pairing.h"

namespace halyard {

class PhoneLinkMonitor final : public QObject {
  Q_OBJECT

 public:
  struct State {
    enum class Kind { unpaired, idle, connected, working };
    Kind kind = Kind::unpaired;
    bool writing = false;  // working: the answer has produced its first token

    static State unpaired() { return {Kind::unpaired, false}; }
    static State idle() { return {Kind::idle, false}; }
    static State connected() { return {Kind::connected, false}; }
    static State working(bool writing) { return {Kind::working, writing}; }
    bool operator==(const State&) const = default;
  };

  struct Services {
    const PairingStore& pairing;
    EventBus& bus;
    MainExecutor& main;
    Clock& clock;
  };

  static constexpr std::chrono::seconds kContactWindow{120};
  static constexpr std::chrono::milliseconds kExpirySlack{500};

  explicit PhoneLinkMonitor(Services services);
  ~PhoneLinkMonitor() override;

  void connectionOpened(const std::string& name);
  void connectionClosed();
  void requestBegan();
  void beginWriting();
  void endRequest();
  void recompute();
  // What the punched path last heard from the rendezvous store: its error, or nothing once a
  // read succeeds. A failing store ends the punched path, which the Devices tab says.
  void rendezvousFailed(std::string message);
  void rendezvousReached();
  const std::optional<std::string>& rendezvousProblem() const { return rendezvousProblem_; }

  const State& state() const { return state_; }
  const std::optional<std::string>& deviceName() const { return deviceName_; }
  const std::optional<Clock::WallTime>& lastSeen() const { return lastSeen_; }
  int64_t openConnections() const { return openConnections_; }
  int64_t servingRequests() const { return servingRequests_; }
  bool expiryPending() const { return expiry_.has_value(); }

 Q_SIGNALS:
  void changed();

 private:
  bool heardRecently() const;
  void scheduleExpiry();
  void cancelExpiry();
  void pairingChanged();

  Services services_;
  State state_;
  std::optional<std::string> deviceName_;
  std::optional<Clock::WallTime> lastSeen_;
  int64_t openConnections_ = 0;
  int64_t servingRequests_ = 0;
  bool isWriting_ = false;
  std::optional<std::string> rendezvousProblem_;
  std::optional<common::CancelFlag> expiry_;
  EventBus::Subscription subscription_;
};

}  // namespace halyard
