/*
 * Runs real UDP sockets over loopback to check ports, delivery, address filtering and the lifetime
 * rules of the datagram handler. Handlers run on a socket's reader thread, so each test shares
 * results with it through a mutex and a condition variable. Waits for a datagram are bounded at 20
 * seconds, which turns a lost one into a failure instead of a hang. The last two tests cover a
 * handler that releases its own socket and a handler replaced while it is running.
 */
#include "halyard/phonelink/udp/udp_socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace halyard {
namespace {

// Datagrams received by one socket, gathered from its reader thread.
class Inbox {
 public:
  explicit Inbox(UdpSocket& socket) {
    socket.setOnDatagram([this](std::string_view bytes, const PeerEndpoint& sender) {
      std::lock_guard lock(mutex_);
      // The bytes are copied into a string because the view owns nothing and the test reads them
      // later on another thread.
      received_.push_back({std::string(bytes), sender});
      arrived_.notify_all();
    });
  }

  struct Datagram {
    std::string bytes;
    PeerEndpoint sender;
  };

  // The first `count` datagrams; fewer only if they never come (the bound stops a broken test).
  std::vector<Datagram> waitFor(size_t count) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping too, so datagrams that arrived before this call are
    // not missed.
    arrived_.wait_for(lock, std::chrono::seconds(20), [&] { return received_.size() >= count; });
    // Copies all that has arrived so far, which can be more than `count`.
    return received_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Datagram> received_;
};

// Failure is recorded here but returned as null, since a fatal gtest assertion needs a void
// function. Callers therefore assert on the pointer before using it.
std::shared_ptr<UdpSocket> openSocket() {
  auto socket = UdpSocket::open();
  EXPECT_TRUE(socket.ok()) << (socket.ok() ? "" : socket.error().description());
  return socket.ok() ? *socket : nullptr;
}

TEST(UdpSocket, TwoSocketsGetTwoSystemChosenPorts) {
  auto a = openSocket();
  auto b = openSocket();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->localPort(), 0);
  EXPECT_NE(b->localPort(), 0);
  EXPECT_NE(a->localPort(), b->localPort());
}

TEST(UdpSocket, DeliversBytesAndSenderAndCutsLongDatagramsTo2048) {
  auto sender = openSocket();
  auto receiver = openSocket();
  ASSERT_TRUE(sender && receiver);
  Inbox inbox(*receiver);
  const PeerEndpoint to{"127.0.0.1", receiver->localPort()};
  std::string big(3000, '\0');
  // Neighbouring bytes differ and zero bytes occur, so a shifted copy or one that stops at a zero
  // would not match.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  sender->send("hello", to);
  sender->send(big, to);
  const auto got = inbox.waitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].bytes, "hello");
  EXPECT_EQ(got[0].sender, (PeerEndpoint{"127.0.0.1", sender->localPort()}));
  EXPECT_EQ(got[1].bytes, big.substr(0, UdpSocket::kReceiveBuffer));
}

TEST(UdpSocket, HostsThatAreNotDottedDecimalIPv4SendNothing) {
  auto sender = openSocket();
  auto receiver = openSocket();
  ASSERT_TRUE(sender && receiver);
  Inbox inbox(*receiver);
  for (const char* host : {"localhost", "::1", "", "127.0.0.1.", "127.1"})
    sender->send(std::string("from ") + host, PeerEndpoint{host, receiver->localPort()});
  // Datagrams on loopback arrive in order: the marker coming first shows nothing went before it.
  sender->send("marker", PeerEndpoint{"127.0.0.1", receiver->localPort()});
  const auto got = inbox.waitFor(1);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].bytes, "marker");
}

TEST(UdpSocket, ReleasedFromInsideItsOwnHandlerEndsCleanly) {
  auto sender = openSocket();
  auto receiver = openSocket();
  ASSERT_TRUE(sender && receiver);
  // Read now, because `receiver` is null after the move below.
  const uint16_t port = receiver->localPort();
  std::mutex mutex;
  std::condition_variable done;
  bool released = false;
  // The handler holds the only reference and drops it while it runs.
  auto* raw = receiver.get();
  auto holder = std::make_shared<std::shared_ptr<UdpSocket>>(std::move(receiver));
  raw->setOnDatagram([holder, &mutex, &done, &released](std::string_view, const PeerEndpoint&) {
    // Moving the pointer out of the holder first makes `keep` the owner, so the reset gives up the
    // reference at a known point inside the call.
    auto keep = std::move(*holder);
    keep.reset();
    std::lock_guard lock(mutex);
    released = true;
    done.notify_all();
  });
  // Drops the test's own share of the holder, leaving it to the handler.
  holder.reset();
  sender->send("go", PeerEndpoint{"127.0.0.1", port});
  std::unique_lock lock(mutex);
  EXPECT_TRUE(done.wait_for(lock, std::chrono::seconds(20), [&] { return released; }));
}

}  // namespace
}  // namespace halyard

namespace halyard {
namespace {

TEST(UdpSocket, ReplacingTheHandlerWaitsForACallInProgress) {
  auto sender = openSocket();
  auto receiver = openSocket();
  ASSERT_TRUE(sender && receiver);
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool release = false;
  std::vector<std::string> order;
  receiver->setOnDatagram([&](std::string_view, const PeerEndpoint&) {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    // Waiting releases the mutex, so the test and the replacer can take it while the handler is
    // still in progress.
    changed.wait(lock, [&] { return release; });
    order.push_back("handler returned");
  });
  sender->send("x", PeerEndpoint{"127.0.0.1", receiver->localPort()});
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return entered; }));
  }
  std::thread replacer([&] {
    // Called before taking the mutex: the handler needs that mutex to wake and return, so holding
    // it here would deadlock.
    receiver->setOnDatagram(nullptr);
    std::lock_guard lock(mutex);
    order.push_back("replaced");
    changed.notify_all();
  });
  {
    // Give a replacement that does not wait the chance to finish first; the order shows it.
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return !order.empty(); });
    release = true;
    changed.notify_all();
  }
  // After the join nothing else writes `order`, so it is read without the lock.
  replacer.join();
  EXPECT_EQ(order, (std::vector<std::string>{"handler returned", "replaced"}));
}

}  // namespace
}  // namespace halyard
