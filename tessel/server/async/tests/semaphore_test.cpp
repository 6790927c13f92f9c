#include "tessel/server/async/semaphore.h"
#include "testkit/result_checks.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace tessel::async {
namespace {

using namespace std::chrono_literals;

TEST(Semaphore, WaitersAreServedInArrivalOrder) {
  Semaphore gate(1);
  auto held = gate.acquire();
  ASSERT_TRUE(held.ok());
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(std::async(std::launch::async, [&, i] {
      auto permit = gate.acquire();
      ASSERT_TRUE(permit.ok());
      std::lock_guard lock(order_mutex);
      order.push_back(i);
    }));
    while (gate.waiting() < static_cast<size_t>(i + 1)) std::this_thread::yield();
  }
  EXPECT_FALSE(gate.try_acquire().has_value());
  held->release();
  for (auto& w : waiters) w.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(gate.available(), 1u);
}

TEST(Semaphore, AcquireEndsAtTheDeadlineOnCancelOrOnClose) {
  ManualClock clock;
  Semaphore gate(0);
  auto timed = std::async(std::launch::async, [&] { return gate.acquire(Wait::after(2s, clock)); });
  EXPECT_EQ(timed.wait_for(30ms), std::future_status::timeout);
  clock.advance(2s);
  auto t = timed.get();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), AcquireError::TimedOut);

  common::CancelFlag token;
  auto cancelled = std::async(std::launch::async, [&] { return gate.acquire(Wait::forever().or_cancelled(token)); });
  while (gate.waiting() == 0) std::this_thread::yield();
  token.cancel();
  ASSERT_ERROR_AND_MOVE(failure1, cancelled.get());
  EXPECT_EQ(failure1, AcquireError::Cancelled);

  auto closed = std::async(std::launch::async, [&] { return gate.acquire(); });
  while (gate.waiting() == 0) std::this_thread::yield();
  gate.close();
  ASSERT_ERROR_AND_MOVE(failure2, closed.get());
  EXPECT_EQ(failure2, AcquireError::Closed);
  gate.add_permits(1);
  ASSERT_ERROR_AND_MOVE(failure3, gate.acquire());
  EXPECT_EQ(failure3, AcquireError::Closed);
  EXPECT_EQ(gate.waiting(), 0u);
}

// A waiter that gives up does not hold up the ones behind it.
TEST(Semaphore, AWaiterThatGivesUpPassesItsTurnOn) {
  Semaphore gate(0);
  common::CancelFlag first_gives_up;
  auto first = std::async(std::launch::async, [&] { return gate.acquire(Wait::forever().or_cancelled(first_gives_up)); });
  while (gate.waiting() < 1) std::this_thread::yield();
  auto second = std::async(std::launch::async, [&] { return gate.acquire().ok(); });
  while (gate.waiting() < 2) std::this_thread::yield();
  first_gives_up.cancel();
  ASSERT_ERROR_AND_MOVE(failure4, first.get());
  EXPECT_EQ(failure4, AcquireError::Cancelled);
  gate.add_permits(1);
  EXPECT_TRUE(second.get());
}

}  // namespace
}  // namespace tessel::async
