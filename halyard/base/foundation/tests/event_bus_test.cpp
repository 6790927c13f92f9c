/*
 * Checks how EventBus delivers named posts and how long a subscription lasts. No event loop runs
 * here, so handlers must have finished by the time post returns. The handlers record their calls
 * in local variables, which the tests then compare.
 */
#include "halyard/base/foundation/event_bus.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace halyard {
namespace {

TEST(EventBusTest, DeliversToHandlersOfThatNameWithTheUserInfo) {
  EventBus bus;
  std::vector<std::string> seen;
  auto a = bus.subscribe(std::string(notifications::startConversation), [&](const QVariantMap& info) {
    seen.push_back("a:" + info.value("prompt").toString().toStdString());
  });
  auto b = bus.subscribe(std::string(notifications::settingsChanged), [&](const QVariantMap& info) {
    seen.push_back("b:" + std::to_string(info.size()));
  });
  bus.post(notifications::startConversation, {{"prompt", "Tell me about \"x\""}});
  // Posted without user info, so the handler sees an empty map and records "b:0".
  bus.post(notifications::settingsChanged);
  bus.post("Nobody.listens");
  EXPECT_EQ(seen, (std::vector<std::string>{"a:Tell me about \"x\"", "b:0"}));
}

TEST(EventBusTest, UnsubscribedHandlersAreNotCalledEvenMidDelivery) {
  EventBus bus;
  int first = 0, second = 0;
  // Declared before the first handler, which captures it by reference, and filled in only
  // afterwards.
  EventBus::Subscription later;
  auto early = bus.subscribe("T.e", [&](const QVariantMap&) {
    ++first;
    later.reset();  // the second handler, already gathered for this post, must not run
  });
  later = bus.subscribe("T.e", [&](const QVariantMap&) { ++second; });
  bus.post("T.e");
  // A second post shows that the first handler survives having removed another during delivery.
  bus.post("T.e");
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 0);

  early.reset();
  bus.post("T.e");
  EXPECT_EQ(first, 2);
}

TEST(EventBusTest, HandlersMayPostAndSubscriptionsMayOutliveTheBus) {
  // Lives outside the block so that it is still held when the bus is destroyed.
  EventBus::Subscription survivor;
  {
    EventBus bus;
    std::vector<std::string> order;
    auto outer = bus.subscribe("A.first", [&](const QVariantMap&) {
      order.push_back("first");
      // Posting from inside a handler must neither deadlock nor upset the delivery in progress.
      bus.post("A.second");
    });
    auto inner = bus.subscribe("A.second", [&](const QVariantMap&) { order.push_back("second"); });
    bus.post("A.first");
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
    survivor = bus.subscribe("A.first", [](const QVariantMap&) {});
  }
  survivor.reset();  // the bus is gone; nothing to do and nothing to crash
}

}  // namespace
}  // namespace halyard
