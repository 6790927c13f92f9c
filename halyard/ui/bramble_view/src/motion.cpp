/*
 * Supplies the persona views with their time, motion setting and pictures. Time and motion look
 * first at an override kept in process-wide state, then at the system. The desktop's answer
 * arrives later through the event loop, while pictures come from compiled-in resources and are
 * loaded on first use.
 */
#include "halyard/ui/bramble_view/motion.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QHash>

#include <atomic>

// Stays at global scope: Q_INIT_RESOURCE declares a function and cannot be used inside a
// namespace.
static void loadBrambleArt() { Q_INIT_RESOURCE(bramble_art); }

namespace halyard::bramble {
namespace {

std::function<double()>& clockSource() {
  static std::function<double()> source;
  return source;
}

std::optional<bool>& fixedReduceMotion() {
  static std::optional<bool> fixed;
  return fixed;
}

std::atomic<bool> desktopReducesMotion{false};

// Asks the desktop portal once, without waiting: the answer only affects views built later.
void askDesktop() {
  static bool asked = false;
  if (asked) return;
  // Set before the bus is tried, so without a session bus the question is not repeated and motion
  // stays allowed.
  asked = true;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                                     "org.freedesktop.portal.Settings", "Read");
  call << QStringLiteral("org.gnome.desktop.interface") << QStringLiteral("enable-animations");
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 2000));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [](QDBusPendingCallWatcher* finished) {
    QDBusPendingReply<QDBusVariant> reply = *finished;
    if (!reply.isError()) {
      QVariant value = reply.value().variant();
      // The portal wraps the value in one more variant.
      if (value.canConvert<QDBusVariant>()) value = value.value<QDBusVariant>().variant();
      // The setting says whether animations are on, so true becomes false here; a value of another
      // type is ignored.
      if (value.typeId() == QMetaType::Bool) desktopReducesMotion = !value.toBool();
    }
    // The watcher has no parent, so it is freed here once the reply or the timeout has come.
    finished->deleteLater();
  });
}

}  // namespace

double now() {
  if (clockSource()) return clockSource()();
  return referenceSeconds(std::chrono::system_clock::now());
}

void overrideClock(std::function<double()> clock) { clockSource() = std::move(clock); }

bool reduceMotion() {
  // Tests for a stored answer, not for true: a fixed false also overrules the environment
  // variable.
  if (fixedReduceMotion()) return *fixedReduceMotion();
  if (qEnvironmentVariable("HALYARD_REDUCE_MOTION") == QLatin1String("1")) return true;
  askDesktop();
  return desktopReducesMotion;
}

void overrideReduceMotion(std::optional<bool> reduced) { fixedReduceMotion() = reduced; }

const QPixmap& framePixmap(Scene scene, int frame) {
  static QHash<QString, QPixmap> cache;
  const QString name = QString::fromStdString(frameName(scene, frame));
  auto it = cache.find(name);
  if (it == cache.end()) {
    loadBrambleArt();
    // A picture that fails to load is cached as a null pixmap, so it is not tried again.
    it = cache.insert(name, QPixmap(QStringLiteral(":/bramble/") + name));
  }
  return *it;
}

const QPixmap& heroPixmap() {
  static const QPixmap hero = [] {
    loadBrambleArt();
    return QPixmap(QStringLiteral(":/bramble/BrambleHero"));
  }();
  return hero;
}

}  // namespace halyard::bramble
