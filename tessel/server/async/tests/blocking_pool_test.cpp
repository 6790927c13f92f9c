/*
 * Checks that a spawned task's result or exception reaches get(), and that a wait can time out on
 * a manual clock while its task keeps running.
 */
#include "tessel/server/async/blocking_pool.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

namespace tessel::async {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPool, ResultsFailuresAndBoundedWaits) {
  BlockingPool pool(4);
  EXPECT_EQ(pool.spawn([] { return 42; }).get(), 42);
  auto failing = pool.spawn([]() -> int { throw std::runtime_error("broke"); });
  EXPECT_THROW(failing.get(), std::runtime_error);

  ManualClock clock;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto slow = pool.spawn([released] { released.wait(); });
  auto waited = std::async(std::launch::async, [&] { return slow.wait(Wait::after(30s, clock)); });
  // The manual clock stands still, so real time alone must not end the wait.
  EXPECT_EQ(waited.wait_for(30ms), std::future_status::timeout);
  clock.advance(30s);
  EXPECT_FALSE(waited.get());
  EXPECT_FALSE(slow.is_finished());
  // Unblocks the task; without this the get() below would never return.
  release.set_value();
  slow.get();
  EXPECT_TRUE(slow.is_finished());
}

}  // namespace
}  // namespace tessel::async
