/*
 * Turns a QTcpSocket's signals into the onBytes and onClosed calls of a WireTransport. start()
 * connects the signals, readAvailable() drains the socket into onBytes, and the different ways a
 * stream can end meet in finish(), which reports only the first. Both end signals drain the socket
 * before finishing, because finish() drops onBytes.
 */
#include "halyard/phonelink/transport/tcp_transport.h"

#include <QHostAddress>
#include <QTcpSocket>

namespace halyard {

TcpTransport::TcpTransport(QTcpSocket* socket)
    : socket_(socket), source_(socket->peerAddress().toString().toStdString()) {}

TcpTransport::~TcpTransport() {
  // Disconnected first, since abort() can emit disconnected, which would call back into an object
  // being destroyed.
  QObject::disconnect(socket_, nullptr, nullptr, nullptr);
  socket_->abort();
  // The socket may be inside one of its own signals right now.
  socket_->deleteLater();
}

void TcpTransport::start() {
  if (started_ || finished_) return;
  started_ = true;
  QObject::connect(socket_, &QTcpSocket::readyRead, socket_, [this] { readAvailable(); });
  QObject::connect(socket_, &QTcpSocket::disconnected, socket_, [this] {
    std::weak_ptr<bool> alive = alive_;
    readAvailable();
    if (!alive.expired()) finish(std::nullopt);
  });
  QObject::connect(socket_, &QTcpSocket::errorOccurred, socket_, [this](QAbstractSocket::SocketError error) {
    std::weak_ptr<bool> alive = alive_;
    readAvailable();
    if (alive.expired()) return;
    // The peer's orderly close arrives as an error too; it is reported without a reason.
    if (error == QAbstractSocket::RemoteHostClosedError)
      finish(std::nullopt);
    else
      finish(socket_->errorString().toStdString());
  });
  // A socket that closed before start() emitted its signals with nobody connected, so its end has
  // to be reported here.
  if (socket_->state() != QAbstractSocket::ConnectedState) {
    finish("the connection was not open");
    return;
  }
  // Bytes that came in earlier may not raise readyRead again.
  readAvailable();
}

void TcpTransport::readAvailable() {
  std::weak_ptr<bool> alive = alive_;
  char chunk[kMaxChunk];
  while (!finished_ && socket_->bytesAvailable() > 0) {
    const qint64 got = socket_->read(chunk, sizeof chunk);
    if (got <= 0) break;
    if (onBytes) onBytes(std::string_view(chunk, static_cast<size_t>(got)));
    if (alive.expired()) return;
  }
}

void TcpTransport::send(std::string_view bytes) {
  // Bytes sent before start() are dropped, not queued.
  if (finished_ || closing_ || !started_) return;
  socket_->write(bytes.data(), static_cast<qint64>(bytes.size()));
}

void TcpTransport::close() {
  if (finished_ || closing_) return;
  closing_ = true;
  // Written lines (a refusal) still leave before the end.
  socket_->disconnectFromHost();
  if (socket_->state() == QAbstractSocket::UnconnectedState) finish(std::nullopt);
}

void TcpTransport::finish(std::optional<std::string> reason) {
  if (finished_) return;
  finished_ = true;
  // Moved to a local so that the running handler survives if it destroys the transport; nothing
  // after the call touches a member.
  auto closed = std::move(onClosed);
  onClosed = nullptr;
  onBytes = nullptr;
  if (closed) closed(std::move(reason));
}

}  // namespace halyard
