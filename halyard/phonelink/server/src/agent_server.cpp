/*
 * Takes in phone streams from a TCP listener and an optional punch listener and hands both to
 * accept(), which wraps each one in a Connection and starts it. Connections keep themselves alive,
 * so connections_ holds weak pointers in order of arrival, and accept() clears out the expired
 * ones. The WaitingRoom shared with the connections holds the count still awaiting authentication
 * and the source groups that lately took a place. makeRoomFor() weighs those groups and the list
 * before a stranger gets in.
 */
#include "halyard/phonelink/server/agent_server.h"

#include <random>


#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include "connection.h"
#include "halyard/base/foundation/log.h"
#include "halyard/phonelink/listener/punch_listener.h"
#include "halyard/phonelink/transport/tcp_transport.h"

namespace halyard {

AgentServer::AgentServer(Services services, BackendFactory makeBackend, uint16_t port)
    : services_(services), makeBackend_(std::move(makeBackend)), requestedPort_(port) {
  pairingChanges_ = services_.pairing.onChange([this] { pairingChanged(); });
}

AgentServer::~AgentServer() {
  if (punch_) punch_->onStream = nullptr;
  for (const auto& weak : connections_)
    if (const auto connection = weak.lock()) connection->abandon();
}

void AgentServer::start() {
  // Punched streams are set up first, so they are served even when the TCP port below cannot be
  // opened.
  if (punch_) {
    std::weak_ptr<bool> alive = alive_;
    punch_->onStream = [this, alive](std::shared_ptr<PunchTransport> transport) {
      if (alive.lock()) accept(std::move(transport));
    };
    punch_->start();
  }
  if (listener_) return;
  auto listener = std::make_unique<QTcpServer>();
  if (!listener->listen(QHostAddress::Any, requestedPort_)) {
    logError(LogCategory::server, "listener setup failed: " + listener->errorString().toStdString());
    return;
  }
  QObject::connect(listener.get(), &QTcpServer::newConnection, listener.get(), [this] {
    // One signal may stand for several waiting sockets, so the loop drains them all.
    while (listener_ && listener_->hasPendingConnections()) {
      QTcpSocket* socket = listener_->nextPendingConnection();
      // Qt makes the socket a child of the listener; without this it would be deleted along with
      // the listener while a connection still used it.
      socket->setParent(nullptr);
      accept(std::make_shared<TcpTransport>(socket));
    }
  });
  QObject::connect(listener.get(), &QTcpServer::acceptError, listener.get(), [this](QAbstractSocket::SocketError) {
    logError(LogCategory::server, "listener failed: " + listener_->errorString().toStdString());
  });
  // Stored only once it listens, so a failed start can be tried again. port() reads listener_, so
  // the real port is announced even when 0 was requested.
  listener_ = std::move(listener);
  services_.advertiser.advertise(wire::kServiceType, port());
  logInfo(LogCategory::server, "agent server listening on " + std::to_string(port()) + ", advertising " +
                                   std::string(wire::kServiceType));
}

void AgentServer::accept(std::shared_ptr<WireTransport> transport) {
  std::erase_if(connections_, [](const std::weak_ptr<Connection>& weak) { return weak.expired(); });
  if (!transport->openedUnderPairingKey() && !makeRoomFor(transport->source())) {
    transport->close();
    return;
  }
  // Connection::leaveWaiting() gives this place back, on authentication or on close.
  ++room_->awaiting;
  auto connection =
      std::make_shared<Connection>(services_, makeBackend_, std::move(transport), room_, authFailures_, now());
  connections_.push_back(connection);
  connection->start();
}

// Text that is not an IPv6 address comes back unchanged, and a mapped IPv4 address becomes its
// plain IPv4 form. For other IPv6 addresses the low eight bytes are zeroed, so two hosts in one
// /64 share a group.
std::string sourceGroup(const std::string& source) {
  const QHostAddress address(QString::fromStdString(source));
  if (address.protocol() != QAbstractSocket::IPv6Protocol) return source;
  bool mapped = false;
  const quint32 v4 = address.toIPv4Address(&mapped);
  if (mapped) return QHostAddress(v4).toString().toStdString();
  Q_IPV6ADDR bytes = address.toIPv6Address();
  for (int i = 8; i < 16; ++i) bytes[i] = 0;
  return QHostAddress(bytes).toString().toStdString() + "/64";
}

// For 1000 ms the result lies between 1000 and 2000 ms, both included. The + 1 also keeps the
// modulo valid when `least` is zero.
std::chrono::milliseconds drawnUpToTwice(std::chrono::milliseconds least) {
  thread_local std::minstd_rand draw{std::random_device{}()};
  return least + std::chrono::milliseconds(draw() % (least.count() + 1));
}

bool AgentServer::makeRoomFor(const std::string& source) {
  // Only strangers can be displaced, in order of arrival, those that have sent nothing first.
  std::vector<std::shared_ptr<Connection>> waiting;
  size_t everyone = 0;
  for (const auto& weak : connections_)
    if (auto connection = weak.lock(); connection && connection->awaitingAuthentication()) {
      ++everyone;
      if (!connection->openedUnderPairingKey()) waiting.push_back(std::move(connection));
    }
  // Returns the earliest eligible connection that has sent nothing, else the earliest eligible
  // one, else null.
  const auto oldest = [&](auto&& eligible) -> std::shared_ptr<Connection> {
    std::shared_ptr<Connection> found;
    for (const auto& connection : waiting) {
      if (!eligible(*connection)) continue;
      if (!connection->heardFrom()) return connection;
      if (!found) found = connection;
    }
    return found;
  };
  size_t own = 0;
  for (const auto& connection : waiting) own += connection->source() == source;
  // This limit compares the exact source, not its group, and the newcomer replaces one of its own,
  // so the number waiting does not grow.
  if (own >= link_limits::kAwaitingPerSource) {
    oldest([&](const Connection& c) { return c.source() == source; })->close();
    return true;
  }
  if (everyone < link_limits::kAwaitingAuth) return true;
  const std::string group = sourceGroup(source);
  if (room_->displacedLately.contains(group)) return false;
  const Clock::Duration t = now();
  const auto victim =
      oldest([t](const Connection& c) { return t - c.arrivedAt() >= link_limits::kHandshakeGrace; });
  // All of them new (strangers took the places together): the newcomer waits beside them.
  if (victim)
    victim->close();
  else if (everyone >= link_limits::kAwaitingCeiling)
    return false;
  room_->displacedLately.insert(group);
  // Groups that took places together drift apart instead of coming back as one burst that
  // would leave every place new at once.
  std::weak_ptr<WaitingRoom> room = room_;
  services_.main.postAfter(drawnUpToTwice(link_limits::kDisplacePeriod), [room, group] {
    if (const auto r = room.lock()) r->displacedLately.erase(group);
  });
  return true;
}

void AgentServer::pairingChanged() {
  const auto device = services_.pairing.load();
  // With no device stored the key is empty, which ends the authenticated connections.
  const std::string stored = device ? device->pubKeyAgreement : std::string();
  for (const auto& weak : connections_)
    if (const auto connection = weak.lock()) connection->pairingChanged(stored);
}

Clock::Duration AgentServer::now() const {
  static const SystemClock system;
  return (services_.clock ? *services_.clock : system).monotonicNow();
}

bool AgentServer::listening() const { return listener_ && listener_->isListening(); }

uint16_t AgentServer::port() const { return listening() ? listener_->serverPort() : 0; }

}  // namespace halyard
