#pragma once
// The Devices tab without its widgets: the stored pairing as last read (read again on every
// "PairingStore.changed"), the pairing session the tab owns, the link's status line, and the
// unpair confirmation. Showing the tab asks the app to start its phone-link server, so that a
// phone can reach this computer while the user pairs. Main thread only.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QObject>

#include "halyard/base/foundation/clock.h"
#include "halyard/base/foundation/event_bus.h"
#include "halyard/phonelink/pairing/pairing.h"
#include "halyard/phonelink/rendezvous/pairing_session.h"
#include "halyard/phonelink/monitor/phone_link_monitor.h"

namespace halyard {

struct LinkStatus {
  enum class Kind { connected, working, lastContact, rendezvousFailing };
  Kind kind = Kind::lastContact;
  std::string text;
  bool operator==(const LinkStatus&) const = default;
};

// connected: "Connected"; working (either payload): "Answering a question now"; idle and
// unpaired: "Last connected " and the time since, or "Hasn't connected yet"; either of those with
// a failing rendezvous store: "Can't reach the rendezvous server: " and its error, since the
// phone then cannot find this computer away from the local network.
LinkStatus linkStatus(const PhoneLinkMonitor::State& state, const std::optional<Clock::WallTime>& lastSeen,
                      Clock::WallTime now, const std::optional<std::string>& rendezvousProblem = std::nullopt);
// "Paired " and the date of pairing (abbreviated date, short time, local time).
std::string pairedLine(double pairedAtReferenceSeconds);

class DevicesModel final : public QObject {
  Q_OBJECT

 public:
  static constexpr std::string_view kPairHeader = "Pair a phone";
  static constexpr std::string_view kPairedHeader = "Paired phone";
  static constexpr std::string_view kPairedFooter =
      "Your phone asks questions over your local network. Answers are encrypted with keys only your two devices "
      "hold; your documents stay on this computer.";
  static constexpr std::string_view kStatus = "Status";
  static constexpr std::string_view kUnpairButton = "Unpair…";
  static constexpr std::string_view kUnpairAction = "Unpair";
  static constexpr std::string_view kUnpairMessage =
      "Your phone will no longer be able to ask this computer questions until you pair again.";

  struct Services {
    PairingStore& pairing;
    PhoneLinkMonitor& link;
    EventBus& bus;
    Clock& clock;
    PairingSession::Services session;  // for the session the tab owns
  };

  explicit DevicesModel(Services services);
  ~DevicesModel() override;

  PairingSession& session() { return *session_; }
  const std::optional<PairedDevice>& paired() const { return paired_; }
  LinkStatus status() const;

  // The tab came on screen. With a phone paired the phone-link server is asked to start; while
  // none is, that waits until a pairing attempt waits for the phone.
  void shown();

  bool confirmingUnpair() const { return confirming_; }
  // "Unpair " + the phone's name + "?"
  std::string unpairTitle() const;
  void askToUnpair();
  void cancelUnpair();
  // Forgets the pairing, cancels the session and deletes the rendezvous records.
  void confirmUnpair();

 Q_SIGNALS:
  // The pairing, the link or the confirmation changed.
  void changed();

 private:
  void reload();

  Services services_;
  std::unique_ptr<PairingSession> session_;
  std::optional<PairedDevice> paired_;
  bool confirming_ = false;
  EventBus::Subscription pairingChanged_;
};

}  // namespace halyard
