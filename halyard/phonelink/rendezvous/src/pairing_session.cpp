/*
 * Drives pairing from the Mac's side: check the account, load the keys, then repeat a cycle of
 * publishing our record, waiting, and fetching and judging the phone's. Blocking work goes to
 * s_.workers and its result is handled on s_.main. Each continuation carries the attempt number it
 * began with, so a result that arrives after a cancel or a new start is dropped. Pairing finishes
 * only on a poll that finds both the user's approval here and the phone's approval of the same
 * exchange.
 */
#include "halyard/phonelink/rendezvous/pairing_session.h"

#include <unistd.h>

#include "halyard/base/foundation/log.h"

namespace halyard {

namespace {

constexpr double kReferenceEpoch = 978307200;  // 2001-01-01 00:00:00 UTC in Unix seconds

std::string rawKey(const crypto::Key32& key) { return std::string(key.begin(), key.end()); }

// What the pairing session writes of the Mac's record: the candidate publisher owns the rest.
constexpr uint32_t kOwnFields = PeerRecord::identity | PeerRecord::approval | PeerRecord::exchange;

}  // namespace

// Record dates count from 2001, so Unix time 978307260 becomes 60.
double referenceSeconds(Clock::WallTime time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count() - kReferenceEpoch;
}

std::string localDeviceName() {
  char name[256] = {};
  // The zeroed buffer is offered one byte short, so even a truncated name ends in a null.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "Mac";
  return name;
}

PairingSession::~PairingSession() { pending_.cancel(); }

// An unchanged phase is not announced. The new one is stored before onPhase runs, so a callback
// that reads the phase sees the new value.
void PairingSession::setPhase(PairingPhase phase) {
  if (phase == phase_) return;
  phase_ = std::move(phase);
  if (onPhase) onPhase(phase_);
}

namespace {

std::string unusableAccountMessage(CloudAccountStatus status) {
  switch (status) {
    case CloudAccountStatus::temporarilyUnavailable: return kRendezvousUnreachableMessage;
    case CloudAccountStatus::restricted: return kRendezvousRefusedMessage;
    case CloudAccountStatus::couldNotDetermine: return kRendezvousUnknownMessage;
    case CloudAccountStatus::noAccount:
    case CloudAccountStatus::available: break;
  }
  return kNoRendezvousMessage;
}

}  // namespace

void PairingSession::fail(const std::string& message) {
  setPhase({PairingPhase::Kind::failed, {}, {}, message});
}

// Needs keys_ to be loaded. The approval date is stamped anew at each publish while the approval
// stands; without one it stays empty, and publishing then erases the date in the stored record.
PeerRecord PairingSession::ownRecord() const {
  PeerRecord record;
  record.deviceName = s_.deviceName;
  record.role = DeviceRole::mac;
  record.pubKeyAgreement = rawKey(keys_->agreement.publicKey);
  record.pubKeySigning = rawKey(keys_->signingPublic);
  record.heartbeatAt = referenceSeconds(s_.clock.wallNow());
  if (approvedLocally_) record.approvedAt = record.heartbeatAt;
  if (exchange_) exchange_->writeTo(record);
  return record;
}

// An approval belongs to one nonce and its code, so a new exchange drops it. False means that no
// nonce could be made.
bool PairingSession::beginExchange() {
  approvedLocally_ = false;
  approvedKey_.clear();
  attemptStart_ = referenceSeconds(s_.clock.wallNow());
  return exchange_->begin();
}

void PairingSession::start() {
  if (running_) return;
  running_ = true;
  const uint64_t attempt = ++attempt_;
  approvedLocally_ = false;
  approvedKey_.clear();
  peer_.reset();
  exchange_.reset();
  restarts_ = 0;
  attemptStart_ = referenceSeconds(s_.clock.wallNow());
  setPhase({PairingPhase::Kind::initializing, {}, {}, {}});

  // Carries one of three outcomes from the worker: an error text, an account that cannot be used,
  // or the keys.
  struct Begun {
    std::optional<std::string> error;
    std::optional<CloudAccountStatus> unusable;  // the account is missing or cannot be used
    std::optional<Keys> keys;
  };
  pending_ = runThen(
      s_.workers, s_.main,
      [this](const common::CancelFlag&) {
        Begun begun;
        auto status = s_.cloud.accountStatus();
        if (!status) return Begun{status.error().description(), {}, {}};
        if (*status != CloudAccountStatus::available) return Begun{{}, *status, {}};
        auto agreement = s_.identity.loadKey();
        if (!agreement) return Begun{agreement.error().description(), {}, {}};
        auto signing = s_.identity.loadSigningKey();
        if (!signing) return Begun{signing.error().description(), {}, {}};
        begun.keys = Keys{*agreement, signing->publicKey};
        return begun;
      },
      [this, attempt](Begun begun) {
        if (attempt != attempt_ || !running_) return;
        if (begun.error) return fail(*begun.error);
        if (begun.unusable) return setPhase({PairingPhase::Kind::noICloud, {}, {}, unusableAccountMessage(*begun.unusable)});
        keys_ = begun.keys;
        // The exchange is bound to this public key, which its commitment covers, so the keys must
        // be loaded first.
        exchange_.emplace(DeviceRole::mac, rawKey(keys_->agreement.publicKey));
        if (!beginExchange()) return fail("Could not make a pairing nonce.");
        publishThen([this] {
          setPhase({PairingPhase::Kind::waitingForPeer, {}, {}, {}});
          logInfo(LogCategory::pairing, "published mac record; waiting for phone");
          if (s_.waitingForPhone) s_.waitingForPhone();
          poll();
        });
      });
}

void PairingSession::publishThen(std::function<void()> then) {
  const uint64_t attempt = attempt_;
  // Copied before the worker starts, so the worker does not read the exchange or the approval
  // while they may be changing.
  const PeerRecord record = ownRecord();
  pending_ = runThen(
      s_.workers, s_.main,
      [this, record](const common::CancelFlag&) {
        auto published = s_.cloud.publish(record, kOwnFields);
        return published ? std::optional<std::string>() : std::optional(published.error().description());
      },
      [this, attempt, then = std::move(then)](std::optional<std::string> error) {
        if (attempt != attempt_ || !running_) return;
        if (error) return fail(*error);
        then();
      });
}

struct PairingSession::PollResult {
  std::optional<std::string> error;
  std::optional<PeerRecord> phone;
};

void PairingSession::poll() {
  const uint64_t attempt = attempt_;
  pending_ = runThen(
      s_.workers, s_.main,
      [this](const common::CancelFlag&) {
        // Called without the unreadable flag, so a record that does not read looks like a missing
        // one and polling goes on.
        auto fetched = s_.cloud.fetch(DeviceRole::mac);
        if (!fetched) return PollResult{fetched.error().description(), {}};
        return PollResult{{}, *fetched};
      },
      [this, attempt](PollResult result) {
        if (attempt != attempt_ || !running_) return;
        if (result.error) return fail(*result.error);
        // Publishing again while no phone is there keeps our heartbeat recent for when it arrives.
        if (!result.phone) return publishThen([this] { scheduleNextPoll(); });
        handlePoll(*result.phone);
      });
}

void PairingSession::handlePoll(const PeerRecord& phone) {
  const double now = referenceSeconds(s_.clock.wallNow());
  // A phone clock ahead of ours gives a negative age, which counts as fresh: heartbeat 100 at our
  // time 95 gives -5.
  const double age = now - phone.heartbeatAt;
  const bool fresh = age < kFreshSeconds;
  if (!peer_ || peer_->pubKeyAgreement != phone.pubKeyAgreement) {
    // A trial run whose result is discarded: it only shows whether a newly seen key can be used,
    // before a code is offered for it.
    if (!PairingCrypto::derive(keys_->agreement.privateKey, phone.pubKeyAgreement))
      return fail("The other device's public key is not usable.");
    logInfo(LogCategory::pairing,
            "peer '" + logSafe(phone.deviceName) + "' found (heartbeat " + (fresh ? "fresh" : "stale") + ")");
  }
  peer_ = phone;
  const auto step = exchange_->observe(phone, fresh);
  if (step == PairingExchange::Step::restarted) {
    logInfo(LogCategory::pairing, "pairing exchange starts over: " + exchange_->restartReason());
    // Counted over the whole attempt and reset only by start, which bounds how many different
    // codes one attempt can show.
    if (++restarts_ >= kMostRestarts) {
      logInfo(LogCategory::pairing, "pairing stopped: the exchange started over " + std::to_string(restarts_) +
                                        " times in one attempt");
      return fail(kPairingInterferedMessage);
    }
    // The old approval was for a code that no longer applies; kept, it would count towards a key
    // the user has not compared.
    approvedLocally_ = false;
    approvedKey_.clear();
    attemptStart_ = now;
    // The exchange leaves its commitment empty when the restart could not make a nonce.
    if (exchange_->ownCommitment().empty()) return fail("Could not make a pairing nonce.");
    setPhase({PairingPhase::Kind::waitingForPeer, {}, {}, {}});
  } else if (step == PairingExchange::Step::verified && fresh) {
    // The first fresh, verified poll only shows the code; approvals are weighed from the next poll
    // on. A stale record, even if verified, changes no phase.
    const auto kind = phase_.kind;
    if (kind == PairingPhase::Kind::peerFound || kind == PairingPhase::Kind::waitingForPeerApproval) {
      // The phone's date comes from its own clock, hence the slack. With attemptStart_ at 1000 and
      // a kFreshSeconds of 30, an approval at 970 would count and one at 969 would be taken as
      // left over from earlier.
      const bool phoneApproved = phone.approvedAt && *phone.approvedAt >= attemptStart_ - kFreshSeconds &&
                                 exchange_->current(phone);
      // The key approved on screen must be the key verified now.
      if (approvedLocally_ && phoneApproved && approvedKey_ == exchange_->otherKey()) return finish(phone);
    } else if (kind == PairingPhase::Kind::waitingForPeer) {
      setPhase({PairingPhase::Kind::peerFound, phone.deviceName, exchange_->code(), {}});
    }
  }
  // Sends out what observe has just changed, such as a nonce now due, so the phone can take its
  // next step before we poll again.
  publishThen([this] { scheduleNextPoll(); });
}

void PairingSession::scheduleNextPoll() {
  const uint64_t attempt = attempt_;
  // Timed from the end of the publish, so slow requests stretch the cycle instead of overlapping.
  pending_ = s_.main.postAfter(kPollPeriod, [this, attempt] {
    if (attempt == attempt_ && running_) poll();
  });
}

void PairingSession::finish(const PeerRecord& phone) {
  PairedDevice device;
  device.name = phone.deviceName;
  device.role = phone.role;
  // Stores the key the user approved, which handlePoll has matched to the verified one. The device
  // is saved before the phase changes, so an onPhase callback already finds it in the store.
  device.pubKeyAgreement = approvedKey_;
  device.pairedAt = referenceSeconds(s_.clock.wallNow());
  s_.store.save(device);
  setPhase({PairingPhase::Kind::paired, phone.deviceName, {}, {}});
  logInfo(LogCategory::pairing, "paired with '" + logSafe(phone.deviceName) + "'");
  pending_.cancel();
  running_ = false;
  ++attempt_;
}

void PairingSession::approve() {
  // Only a code on screen can be approved: it belongs to the verified key of this exchange.
  if (!exchange_ || !exchange_->verified()) return;
  approvedLocally_ = true;
  approvedKey_ = exchange_->otherKey();
  if (phase_.kind == PairingPhase::Kind::peerFound)
    setPhase({PairingPhase::Kind::waitingForPeerApproval, phase_.name, phase_.code, {}});
  if (!keys_ || !running_) return;
  // Published at once so the phone need not wait for the next poll; a failure here is left to
  // the next poll's publish.
  const PeerRecord record = ownRecord();
  // Kept out of pending_, which holds the polling step under way and is what cancel needs to stop
  // it.
  s_.workers.run([this, record](const common::CancelFlag& flag) {
    if (!flag.cancelled()) (void)s_.cloud.publish(record, kOwnFields);
  });
}

void PairingSession::cancel() {
  pending_.cancel();
  running_ = false;
  ++attempt_;
  // A finished pairing stays on show; from any other phase the session goes back to the default
  // one.
  if (phase_.kind != PairingPhase::Kind::paired) setPhase({});
}

void PairingSession::unpair() {
  // The local pairing goes first, so this device forgets it even if the server cannot be reached.
  // Both devices' records are then deleted in the background, with failures ignored.
  s_.store.clear();
  cancel();
  s_.workers.run([this](const common::CancelFlag&) { s_.cloud.deleteRecords(); });
}

}  // namespace halyard
