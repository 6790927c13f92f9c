/*
 * Exercises the semaphore's queue: arrival order, the ways a wait ends without a permit, the turn
 * of a waiter that gave up, and priority with a request to yield. Waiters run on std::async
 * threads, and the tests mostly spin on gate.waiting() until a waiter is queued before they act,
 * so the queue's order is set by the test and not by thread scheduling.
 */
#include "tessel/server/async/semaphore.h"
#include "testkit/result_checks.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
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
    // i is copied because the loop changes it while the thread runs. The spin below starts waiter
    // 2 only once waiting() has reached 2, that is, with waiters 0 and 1 queued.
    waiters.push_back(std::async(std::launch::async, [&, i] {
      auto permit = gate.acquire();
      ASSERT_TRUE(permit.ok());
      // The lock is declared after the permit and so is released before it: with a single unit,
      // the next waiter can record itself only after this one has.
      std::lock_guard lock(order_mutex);
      order.push_back(i);
    }));
    while (gate.waiting() < static_cast<size_t>(i + 1)) std::this_thread::yield();
  }
  EXPECT_FALSE(gate.try_acquire().has_value());
  held->release();
  for (auto& w : waiters) w.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  // No waiter calls release(), so a count of 1 shows that a permit gives its unit back when it is
  // destroyed.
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
  // A closed gate stays closed: the added unit is free, yet the next acquire is still refused.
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
  // Just one unit is added. If the cancelled waiter had kept its place, the unit would go to it
  // and second.get() would never return.
  gate.add_permits(1);
  EXPECT_TRUE(second.get());
}

// An ahead waiter is served before the standard waiters that came earlier, and asks the holder
// that offered to yield for its unit; a holder that did not offer is left alone.
TEST(Semaphore, AnAheadWaiterGoesFirstAndAsksAYieldingHolderForItsUnit) {
  Semaphore gate(1);
  common::CancelFlag yield;
  auto held = gate.acquire(Wait::forever(), {false, yield});
  ASSERT_TRUE(held.ok());
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto waiter = [&](std::string name, bool ahead) {
    // name and ahead are copied, as they are parameters of a call that has returned by the time
    // the thread reads them.
    return std::async(std::launch::async, [&, name, ahead] {
      auto permit = gate.acquire(Wait::forever(), {ahead, std::nullopt});
      ASSERT_TRUE(permit.ok());
      std::lock_guard lock(order_mutex);
      order.push_back(name);
    });
  };
  auto standard = waiter("standard", false);
  while (gate.waiting() < 1) std::this_thread::yield();
  EXPECT_FALSE(yield.cancelled()) << "a standard waiter asks nobody to yield";
  auto first_ahead = waiter("ahead 1", true);
  while (gate.waiting() < 2) std::this_thread::yield();
  // Being asked takes nothing away: the unit stays with the holder until held->release() below.
  EXPECT_TRUE(yield.cancelled());
  auto second_ahead = waiter("ahead 2", true);
  while (gate.waiting() < 3) std::this_thread::yield();
  held->release();
  standard.get();
  first_ahead.get();
  second_ahead.get();
  // Arrival was standard, ahead 1, ahead 2: ahead waiters overtake standard ones but keep arrival
  // order among themselves.
  EXPECT_EQ(order, (std::vector<std::string>{"ahead 1", "ahead 2", "standard"}));

  // A unit given back is not asked for again.
  common::CancelFlag returned;
  auto p = gate.acquire(Wait::forever(), {false, returned});
  ASSERT_TRUE(p.ok());
  p->release();
  auto ahead = gate.acquire(Wait::forever(), {true, std::nullopt});
  EXPECT_TRUE(ahead.ok());
  EXPECT_FALSE(returned.cancelled());
}

}  // namespace
}  // namespace tessel::async
