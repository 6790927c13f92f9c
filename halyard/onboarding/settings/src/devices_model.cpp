#include "halyard/onboarding/settings/devices_model.h"

#include <QDateTime>
#include <QLocale>

#include "halyard/ui/display_format/display_format.h"

namespace halyard {

LinkStatus linkStatus(const PhoneLinkMonitor::State& state, const std::optional<Clock::WallTime>& lastSeen,
                      Clock::WallTime now, const std::optional<std::string>& rendezvousProblem) {
  using Kind = PhoneLinkMonitor::State::Kind;
  switch (state.kind) {
    case Kind::connected: return {LinkStatus::Kind::connected, "Connected"};
    case Kind::working: return {LinkStatus::Kind::working, "Answering a question now"};
    case Kind::idle:
    case Kind::unpaired: break;
  }
  if (rendezvousProblem)
    return {LinkStatus::Kind::rendezvousFailing, "Can't reach the rendezvous server: " + *rendezvousProblem};
  if (!lastSeen) return {LinkStatus::Kind::lastContact, "Hasn't connected yet"};
  return {LinkStatus::Kind::lastContact, "Last connected " + display_format::relativeTime(*lastSeen, now)};
}

std::string pairedLine(double pairedAtReferenceSeconds) {
  // Reference seconds count from 2001-01-01 00:00:00 UTC, 978307200 s after the Unix epoch.
  constexpr qint64 kReferenceEpoch = 978307200;
  const auto when = QDateTime::fromMSecsSinceEpoch(
      static_cast<qint64>((pairedAtReferenceSeconds + static_cast<double>(kReferenceEpoch)) * 1000.0));
  const QLocale locale;
  const QString text = locale.toString(when.date(), QStringLiteral("MMM d, yyyy")) + QStringLiteral(" at ") +
                       locale.toString(when.time(), locale.language() == QLocale::C
                                                        ? QStringLiteral("HH:mm")
                                                        : locale.timeFormat(QLocale::ShortFormat));
  return "Paired " + text.toStdString();
}

DevicesModel::DevicesModel(Services services)
    : services_(std::move(services)),
      session_(std::make_unique<PairingSession>([this] {
        // The phone-link server opens once a phone can come looking: when an attempt waits for
        // it, not while the rendezvous cannot be used.
        PairingSession::Services session = services_.session;
        session.waitingForPhone = [this] { services_.bus.post(notifications::agentServerStartRequested); };
        return session;
      }())),
      paired_(services_.pairing.load()) {
  connect(&services_.link, &PhoneLinkMonitor::changed, this, &DevicesModel::changed);
  // Read again after the poster is done: unpairing clears the store and then cancels the
  // session, and the pairing view that the reload brings back must start its attempt after that.
  MainExecutor& main = services_.session.main;
  pairingChanged_ =
      services_.bus.subscribe(std::string(notifications::pairingChanged),
                              [this, context = QPointer<QObject>(this), &main](const QVariantMap&) {
                                main.post(context, [this] { reload(); });
                              });
}

DevicesModel::~DevicesModel() {
  pairingChanged_.reset();
}

LinkStatus DevicesModel::status() const {
  return linkStatus(services_.link.state(), services_.link.lastSeen(), services_.clock.wallNow(),
                    services_.link.rendezvousProblem());
}

void DevicesModel::shown() {
  if (paired_) services_.bus.post(notifications::agentServerStartRequested);
}

std::string DevicesModel::unpairTitle() const { return "Unpair " + (paired_ ? paired_->name : std::string()) + "?"; }

void DevicesModel::askToUnpair() {
  confirming_ = true;
  Q_EMIT changed();
}

void DevicesModel::cancelUnpair() {
  confirming_ = false;
  Q_EMIT changed();
}

void DevicesModel::confirmUnpair() {
  confirming_ = false;
  session_->unpair();  // the store's notification reloads the pairing
  Q_EMIT changed();
}

void DevicesModel::reload() {
  paired_ = services_.pairing.load();
  Q_EMIT changed();
}

}  // namespace halyard
