/*
 * Drives a TcpTransport over a real loopback connection, with the plain QTcpSocket named client
 * playing the peer. The fixture's handlers collect the bytes and count the ends, and each test
 * pumps the event loop until the expected state is reached, since the sockets make progress only
 * there. Nothing is read until a test calls start(), so a test can replace a handler or queue data
 * first.
 */
#include "halyard/phonelink/transport/tcp_transport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>
#include <vector>

#include "testkit/halyard/event_pump.h"

namespace halyard {
namespace {

class TcpTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    ASSERT_TRUE(testkit::pumpUntil([&] { return server.hasPendingConnections(); }));
    QTcpSocket* accepted = server.nextPendingConnection();
    // The server is the parent of the sockets it hands out; without this both the server and the
    // transport would delete this one.
    accepted->setParent(nullptr);
    transport = std::make_unique<TcpTransport>(accepted);
    transport->onBytes = [this](std::string_view bytes) {
      EXPECT_LE(bytes.size(), TcpTransport::kMaxChunk);
      EXPECT_EQ(closes, 0) << "no bytes after the end";
      received.append(bytes);
      ++chunks;
    };
    transport->onClosed = [this](std::optional<std::string> why) {
      ++closes;
      reason = std::move(why);
    };
    ASSERT_TRUE(testkit::pumpUntil([&] { return client.state() == QAbstractSocket::ConnectedState; }));
  }

  // QCoreApplication keeps referring to argc and argv, so they are declared before it and outlive
  // it. The sockets and the transport come after it and are destroyed first.
  int argc = 1;
  char name[16] = "transport_test";
  char* argv[2] = {name, nullptr};
  QCoreApplication app{argc, argv};
  QTcpServer server;
  QTcpSocket client;
  std::unique_ptr<TcpTransport> transport;
  std::string received;
  int chunks = 0;
  int closes = 0;
  std::optional<std::string> reason;
};

TEST_F(TcpTransportTest, DeliversEveryByteInOrderBeforeThePeersEnd) {
  std::string payload;
  // The pattern repeats every 251 bytes, which does not divide 65536, so a lost or swapped full
  // chunk shows up as a mismatch.
  for (int i = 0; i < 200000; ++i) payload += static_cast<char>(i * 7 % 251);
  client.write(payload.data(), static_cast<qint64>(payload.size()));
  client.disconnectFromHost();
  transport->start();
  ASSERT_TRUE(testkit::pumpUntil([&] { return closes > 0; }));
  EXPECT_EQ(received, payload);
  // 200000 bytes exceed three full chunks (196608), so at least four calls are needed.
  EXPECT_GE(chunks, 4);
  EXPECT_EQ(reason, std::nullopt);
  EXPECT_FALSE(transport->onBytes) << "handlers are dropped after the end";
  EXPECT_FALSE(transport->onClosed);
}

TEST_F(TcpTransportTest, SendsAndReportsItsOwnCloseOnce) {
  transport->start();
  transport->send("challenge\n");
  ASSERT_TRUE(testkit::pumpUntil([&] { return client.bytesAvailable() >= 10; }));
  EXPECT_EQ(client.readAll().toStdString(), "challenge\n");

  // Written before close(), so it must still arrive; the line sent after close() must not.
  transport->send("last words\n");
  transport->close();
  transport->close();
  transport->send("after the end\n");
  ASSERT_TRUE(testkit::pumpUntil([&] { return client.state() == QAbstractSocket::UnconnectedState || closes > 0; }));
  // The transport may report its end before the client has seen it, so wait for the client too
  // before reading what it got.
  testkit::pumpUntil([&] { return client.state() == QAbstractSocket::UnconnectedState; });
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(reason, std::nullopt);
  EXPECT_EQ(client.readAll().toStdString(), "last words\n");
}

TEST_F(TcpTransportTest, AHandlerMayReleaseTheTransport) {
  transport->onClosed = [this](std::optional<std::string>) {
    ++closes;
    // Destroys the transport while its own finish() is still on the call stack.
    transport.reset();
  };
  transport->start();
  client.disconnectFromHost();
  ASSERT_TRUE(testkit::pumpUntil([&] { return closes > 0; }));
  EXPECT_FALSE(transport);
}

}  // namespace
}  // namespace halyard
