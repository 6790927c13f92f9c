#pragma once
// One pairing attempt between this machine and the user's phone, as a phase the pairing view
// shows. Both devices publish their records to the rendezvous and run a commit-then-reveal
// exchange through them: each first publishes a commitment to its key and a fresh nonce, reveals
// the nonce only once it holds the other's commitment, and checks the other's revealed key and
// nonce against that commitment. Both then show the same six-digit code, drawn from both keys and
// both nonces, the user approves on both, and when this side sees the phone's approval it stores
// the pairing. Nothing to type.
//
// The rendezvous store sits between the two devices and may be hostile: it can hand each side a
// key of its own, but it must commit to that key before it learns the nonce of the side it
// fools, so it cannot steer the code that side shows (one chance in a million per attempt). The
// exchange starts over with a fresh nonce whenever the phone's commitment changes once this side
// has revealed, or its reveal does not match; the user's approval and the phone's go with it.
// The phone's approval counts only when it is no older than the exchange's start less two
// minutes. Each start-over is another chance for whoever fools this side, so the third in one
// attempt ends it and tells the user the pairing was interfered with.
//
// Main thread only; record reads and writes run on workers, their results come back to the
// main thread, so phase changes never race.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "halyard/base/foundation/clock.h"
#include "halyard/base/foundation/main_executor.h"
#include "halyard/base/foundation/workers.h"
#include "halyard/phonelink/pairing/pairing.h"
#include "halyard/phonelink/rendezvous/pairing_cloud.h"
#include "halyard/phonelink/rendezvous/pairing_exchange.h"

namespace halyard {

inline constexpr const char* kNoRendezvousMessage =
    "Set up a rendezvous account (a WebDAV folder both devices can reach) — pairing uses it to find your other "
    "device, and only ever shares public keys.";
// Why a configured rendezvous account cannot be used yet; the form stays to correct it.
inline constexpr const char* kRendezvousUnreachableMessage =
    "The rendezvous server could not be reached. Check its address and this computer's network, then save again.";
inline constexpr const char* kRendezvousRefusedMessage =
    "The rendezvous server refused the user name or password. Check them and save again.";
inline constexpr const char* kRendezvousUnknownMessage =
    "The rendezvous server did not answer as a WebDAV folder. Check its address and save again.";
// Why an attempt stopped after its exchange had to start over too often.
inline constexpr const char* kPairingInterferedMessage =
    "Pairing was interfered with: what your iPhone sent changed or did not match three times, so something between "
    "the devices may be posing as one of them. Nothing was paired. Check that the rendezvous server is one you "
    "trust, then try again.";

// Seconds since 2001-01-01 00:00:00 UTC of a wall time.
double referenceSeconds(Clock::WallTime time);
// The host name, or "Mac" when there is none.
std::string localDeviceName();

struct PairingPhase {
  enum class Kind { idle, initializing, noICloud, waitingForPeer, peerFound, waitingForPeerApproval, paired, failed };

  Kind kind = Kind::idle;
  std::string name;     // peerFound, waitingForPeerApproval, paired
  std::string code;     // peerFound, waitingForPeerApproval
  std::string message;  // noICloud, failed

  bool operator==(const PairingPhase&) const = default;
};

class PairingSession {
 public:
  static constexpr std::chrono::seconds kPollPeriod{3};
  static constexpr double kFreshSeconds = 120;
  static constexpr int kMostRestarts = 3;  // start-overs of the exchange in one attempt

  struct Services {
    PairingCloud& cloud;
    DeviceIdentity& identity;
    PairingStore& store;
    Clock& clock;
    MainExecutor& main;
    Workers& workers;
    std::string deviceName = localDeviceName();
    // Told each time an attempt has published this computer's record and waits for the phone:
    // from then on the phone may come looking for this computer.
    std::function<void()> waitingForPhone = {};
  };

  explicit PairingSession(Services services) : s_(std::move(services)) {}
  ~PairingSession();
  PairingSession(const PairingSession&) = delete;
  PairingSession& operator=(const PairingSession&) = delete;

  const PairingPhase& phase() const { return phase_; }
  // Told of every phase change.
  std::function<void(const PairingPhase&)> onPhase;

  void start();
  void cancel();
  void approve();
  void unpair();

 private:
  struct Keys {
    crypto::KeyPair agreement;
    crypto::Key32 signingPublic{};
  };
  struct PollResult;

  void setPhase(PairingPhase phase);
  void fail(const std::string& message);
  PeerRecord ownRecord() const;
  // Publishes on a worker, then `then` on the main thread when the attempt still runs.
  void publishThen(std::function<void()> then);
  void poll();
  void handlePoll(const PeerRecord& phone);
  void scheduleNextPoll();
  void finish(const PeerRecord& phone);
  // A new exchange: approvals given to the last one go with it.
  bool beginExchange();

  Services s_;
  PairingPhase phase_;
  bool running_ = false;  // a loop handle is held (running or ended)
  uint64_t attempt_ = 0;
  std::optional<Keys> keys_;
  std::optional<PeerRecord> peer_;
  std::optional<PairingExchange> exchange_;
  bool approvedLocally_ = false;
  std::string approvedKey_;  // the phone key whose code the user approved
  double attemptStart_ = 0;   // of the current exchange
  int restarts_ = 0;          // of the exchange in this attempt
  common::CancelFlag pending_;
};

}  // namespace halyard
