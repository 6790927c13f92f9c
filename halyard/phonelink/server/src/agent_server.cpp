#include "halyard/phonelink/server/agent_server.h"

#include <algorithm>
#include <map>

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
    while (listener_ && listener_->hasPendingConnections()) {
      QTcpSocket* socket = listener_->nextPendingConnection();
      socket->setParent(nullptr);
      accept(std::make_shared<TcpTransport>(socket));
    }
  });
  QObject::connect(listener.get(), &QTcpServer::acceptError, listener.get(), [this](QAbstractSocket::SocketError) {
    logError(LogCategory::server, "listener failed: " + listener_->errorString().toStdString());
  });
  listener_ = std::move(listener);
  services_.advertiser.advertise(wire::kServiceType, port());
  logInfo(LogCategory::server, "agent server listening on " + std::to_string(port()) + ", advertising " +
                                   std::string(wire::kServiceType));
}

void AgentServer::accept(std::shared_ptr<WireTransport> transport) {
  std::erase_if(connections_, [](const std::weak_ptr<Connection>& weak) { return weak.expired(); });
  makeRoomFor(transport->source());
  ++*awaiting_;
  auto connection =
      std::make_shared<Connection>(services_, makeBackend_, std::move(transport), awaiting_, authFailures_);
  connections_.push_back(connection);
  connection->start();
}

void AgentServer::makeRoomFor(const std::string& source) {
  std::vector<std::shared_ptr<Connection>> waiting;
  for (const auto& weak : connections_)
    if (auto connection = weak.lock(); connection && connection->awaitingAuthentication())
      waiting.push_back(std::move(connection));
  std::map<std::string, size_t> perSource;
  for (const auto& connection : waiting) ++perSource[connection->source()];
  // Whose oldest waiting connection goes: the newcomer's own source once it holds its share,
  // else, when all places are taken, the source holding the most.
  std::optional<std::string> evicted;
  if (perSource[source] >= link_limits::kAwaitingPerSource) {
    evicted = source;
  } else if (waiting.size() >= link_limits::kAwaitingAuth) {
    evicted = std::max_element(perSource.begin(), perSource.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; })
                  ->first;
  }
  if (!evicted) return;
  for (const auto& connection : waiting)
    if (connection->source() == *evicted) {
      connection->close();
      return;
    }
}

void AgentServer::pairingChanged() {
  const auto device = services_.pairing.load();
  const std::string stored = device ? device->pubKeyAgreement : std::string();
  for (const auto& weak : connections_)
    if (const auto connection = weak.lock()) connection->pairingChanged(stored);
}

bool AgentServer::listening() const { return listener_ && listener_->isListening(); }

uint16_t AgentServer::port() const { return listening() ? listener_->serverPort() : 0; }

}  // namespace halyard
