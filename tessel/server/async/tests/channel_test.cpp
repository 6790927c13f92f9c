#include "tessel/server/async/channel.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

namespace tessel::async {
namespace {

using namespace std::chrono_literals;

TEST(Channel, TrySendRefusesWhenFullAndAfterTheReceiverLeft) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(2), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(3), SendStatus::Full);
  EXPECT_EQ(rx.receive().value, 1);
  EXPECT_EQ(tx.try_send(3), SendStatus::Sent);
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(4), SendStatus::Closed);
}

// A producer blocked on a full queue learns that the consumer went away (a client that
// disconnected): its send fails instead of waiting for ever.
TEST(Channel, BlockedSendNoticesADroppedReceiver) {
  auto [tx, rx] = make_channel<std::string>(1);
  ASSERT_EQ(tx.send("first"), SendStatus::Sent);
  auto blocked = std::async(std::launch::async, [&tx = tx] { return tx.send("second"); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  { auto gone = std::move(rx); }
  EXPECT_EQ(blocked.get(), SendStatus::Closed);
}

TEST(Channel, ReceiverDrainsThenSeesTheEndOnceEverySenderLeft) {
  auto [tx, rx] = make_channel<int>(4);
  auto tx2 = tx;
  tx.send(1);
  tx2.send(2);
  { auto a = std::move(tx); }
  EXPECT_EQ(rx.receive().value, 1);
  { auto b = std::move(tx2); }
  EXPECT_EQ(rx.receive().value, 2);
  EXPECT_EQ(rx.receive().status, ReceiveStatus::Ended);
}

TEST(Channel, CloseRefusesSendsButDeliversWhatIsQueued) {
  auto [tx, rx] = make_channel<int>(4);
  tx.send(7);
  rx.close();
  EXPECT_EQ(tx.send(8), SendStatus::Closed);
  EXPECT_EQ(rx.receive().value, 7);
  EXPECT_EQ(rx.receive().status, ReceiveStatus::Ended);
}

// The deadlines are taken before the waiting threads start: a thread started late (a loaded
// machine) would otherwise count its wait from after the clock was advanced and never end.
TEST(Channel, WaitsEndAtTheDeadlineOrWhenCancelled) {
  ManualClock clock;
  auto [tx, rx] = make_channel<int>(1);
  const Wait five_seconds = Wait::after(5s, clock);
  auto timed =
      std::async(std::launch::async, [&rx = rx, five_seconds] { return rx.receive(five_seconds).status; });
  EXPECT_EQ(timed.wait_for(30ms), std::future_status::timeout);
  clock.advance(4s);
  EXPECT_EQ(timed.wait_for(30ms), std::future_status::timeout);
  clock.advance(1s);
  EXPECT_EQ(timed.get(), ReceiveStatus::TimedOut);

  common::CancelFlag token;
  auto cancelled = std::async(std::launch::async, [&rx = rx, token] {
    return rx.receive(Wait::forever().or_cancelled(token)).status;
  });
  EXPECT_EQ(cancelled.wait_for(30ms), std::future_status::timeout);
  token.cancel();
  EXPECT_EQ(cancelled.get(), ReceiveStatus::Cancelled);

  tx.send(1);
  const Wait one_second = Wait::after(1s, clock);
  auto full = std::async(std::launch::async, [&tx = tx, one_second] { return tx.send(2, one_second); });
  EXPECT_EQ(full.wait_for(30ms), std::future_status::timeout);
  clock.advance(1s);
  EXPECT_EQ(full.get(), SendStatus::TimedOut);
}

}  // namespace
}  // namespace tessel::async
