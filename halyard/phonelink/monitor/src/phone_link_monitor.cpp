/*
 * Folds the stored pairing, the counts of open connections and running requests, and the time of
 * last contact into one state. Each event updates its fields and ends in recompute, which picks
 * the state, rearms or cancels the expiry timer and emits changed. Pairing notices from the bus
 * are posted to the main executor before they touch any field.
 */
#include "halyard/phonelink/monitor/phone_link_monitor.h"

namespace halyard {

PhoneLinkMonitor::PhoneLinkMonitor(Services services)
    : services_(services) {
  if (const auto device = services_.pairing.load()) deviceName_ = device->name;
  recompute();
  MainExecutor& main = services_.main;
  subscription_ = services_.bus.subscribe(std::string(notifications::pairingChanged),
                                          [this, context = QPointer<QObject>(this), &main](const QVariantMap&) {
                                            main.post(context, [this] { pairingChanged(); });
                                          });
}

PhoneLinkMonitor::~PhoneLinkMonitor() {
  subscription_.reset();
  cancelExpiry();
}

void PhoneLinkMonitor::connectionOpened(const std::string& name) {
  ++openConnections_;
  deviceName_ = name;
  lastSeen_ = services_.clock.wallNow();
  recompute();
}

void PhoneLinkMonitor::connectionClosed() {
  openConnections_ = openConnections_ <= 1 ? 0 : openConnections_ - 1;
  lastSeen_ = services_.clock.wallNow();
  recompute();
}

void PhoneLinkMonitor::requestBegan() {
  ++servingRequests_;
  isWriting_ = false;
  lastSeen_ = services_.clock.wallNow();
  recompute();
}

void PhoneLinkMonitor::beginWriting() {
  if (servingRequests_ <= 0 || isWriting_) return;
  isWriting_ = true;
  recompute();
}

// With two requests running, ending one keeps isWriting_; only the last end clears it. A call at
// zero leaves the count at zero but still counts as contact.
void PhoneLinkMonitor::endRequest() {
  if (servingRequests_ >= 2) {
    --servingRequests_;
  } else {
    servingRequests_ = 0;
    isWriting_ = false;
  }
  lastSeen_ = services_.clock.wallNow();
  recompute();
}

// A missing pairing outranks the counters but does not reset them. Emits changed on each call,
// even when the state stays the same.
void PhoneLinkMonitor::recompute() {
  if (!services_.pairing.load()) {
    state_ = State::unpaired();
    cancelExpiry();
  } else {
    if (servingRequests_ >= 1)
      state_ = State::working(isWriting_);
    else if (openConnections_ >= 1 || heardRecently())
      state_ = State::connected();
    else
      state_ = State::idle();
    scheduleExpiry();
  }
  Q_EMIT changed();
}

bool PhoneLinkMonitor::heardRecently() const {
  return lastSeen_ && services_.clock.wallNow() - *lastSeen_ < kContactWindow;
}

void PhoneLinkMonitor::cancelExpiry() {
  if (expiry_) expiry_->cancel();
  expiry_.reset();
}

void PhoneLinkMonitor::scheduleExpiry() {
  cancelExpiry();
  // An open connection or request fixes the state whatever the time, so a timer is needed only
  // when nothing but age can change it.
  if (openConnections_ != 0 || servingRequests_ != 0 || !lastSeen_) return;
  const auto remaining = kContactWindow - (services_.clock.wallNow() - *lastSeen_);
  if (remaining <= Clock::Duration::zero()) return;
  expiry_ = services_.main.postAfter(this, remaining + kExpirySlack, [this] {
    // Drops the fired timer's handle first, so the cancelExpiry reached through recompute finds
    // nothing to cancel.
    expiry_.reset();
    recompute();
  });
}

void PhoneLinkMonitor::rendezvousFailed(std::string message) {
  if (rendezvousProblem_ == message) return;
  rendezvousProblem_ = std::move(message);
  recompute();
}

void PhoneLinkMonitor::rendezvousReached() {
  if (!rendezvousProblem_) return;
  rendezvousProblem_.reset();
  recompute();
}

void PhoneLinkMonitor::pairingChanged() {
  const auto device = services_.pairing.load();
  deviceName_ = device ? std::optional(device->name) : std::nullopt;
  recompute();
}

}  // namespace halyard
