/*
 * Drives timers and a ticker with a ManualClock, so advance() decides what is due. Callbacks run
 * apart from the test's own thread, so a test polls with wait_for for what must happen, and sleeps
 * a little real time before checking that something did not.
 */
#include "tessel/server/async/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tessel::async {
namespace {

using namespace std::chrono_literals;

// Gives up after 2000 rounds of at least 1 ms without failing itself; the expectation that follows
// the call reports the miss.
void wait_for(const std::function<bool()>& condition) {
  for (int i = 0; i < 2000 && !condition(); ++i) std::this_thread::sleep_for(1ms);
}

TEST(Timers, FireInDueOrderOnceTheClockGetsThereUnlessCancelled) {
  ManualClock clock;
  TimerService timers(clock);
  std::mutex mutex;
  std::vector<std::string> fired;
  auto record = [&](std::string name) {
    return [&, name] {
      std::lock_guard lock(mutex);
      fired.push_back(name);
    };
  };
  auto fired_count = [&] {
    std::lock_guard lock(mutex);
    return fired.size();
  };
  auto late = timers.schedule_after(10s, record("late"));
  auto dropped = timers.schedule_after(5s, record("dropped"));
  auto early = timers.schedule_after(3s, record("early"));  // earlier than every pending one
  EXPECT_TRUE(dropped.cancel());
  EXPECT_FALSE(dropped.cancel());
  clock.advance(2s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fired_count(), 0u);
  clock.advance(1s);
  wait_for([&] { return fired_count() == 1; });
  EXPECT_FALSE(early.pending());
  EXPECT_TRUE(late.pending());
  // Jumps from 3 s to 10 s, past the 5 s of the dropped timer, so a callback that survived its
  // cancel would show up before "late".
  clock.advance(7s);
  wait_for([&] { return fired_count() == 2; });
  EXPECT_EQ(fired, (std::vector<std::string>{"early", "late"}));
  EXPECT_FALSE(late.cancel());  // already ran
}

// Re-arming: cancel the old timer and schedule a new one, as a keep-alive timer does on
// every request.
TEST(Timers, RearmedTimerFiresOnlyForTheLastArming) {
  ManualClock clock;
  TimerService timers(clock);
  std::atomic<int> fires{0};
  TimerHandle handle = timers.schedule_after(5s, [&] { ++fires; });
  // The armings happen at 0, 4, 8 and 12 s and are due at 5, 9, 13 and 17 s. The loop ends at 12
  // s, when the first two would have fired had they not been cancelled; the advance to 17 s
  // reaches only the last.
  for (int i = 0; i < 3; ++i) {
    clock.advance(4s);
    handle.cancel();
    handle = timers.schedule_after(5s, [&] { ++fires; });
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fires.load(), 0);
  clock.advance(5s);
  wait_for([&] { return fires.load() == 1; });
  EXPECT_EQ(fires.load(), 1);
}

TEST(Ticker, SkipsMissedTicksInsteadOfBursting) {
  ManualClock clock;
  Ticker ticker(1s, clock);
  auto t0 = clock.now();
  EXPECT_TRUE(ticker.tick());  // the first tick is at once
  std::atomic<bool> ticked{false};
  std::thread waiter([&] {
    ticker.tick();
    ticked = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ticked.load());
  clock.advance(1s);
  waiter.join();
  // Busy for 3.5 periods: one tick at once, then the next on the grid (t0 + 5 s), not four
  // quick ones.
  clock.advance(3500ms);
  // The clock stands at 4.5 s with the tick of 2 s overdue, so this one returns at once; those of
  // 3 s and 4 s are dropped.
  EXPECT_TRUE(ticker.tick());
  std::atomic<bool> next{false};
  std::thread grid([&] {
    ticker.tick();
    next = true;
  });
  clock.advance(400ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(next.load());
  clock.advance(100ms);
  grid.join();
  EXPECT_EQ(clock.now() - t0, 5s);

  common::CancelFlag stop;
  // Nothing advances the clock here, so only the flag can end this tick, whether it is cancelled
  // before or during the wait.
  std::thread cancelled([&] { EXPECT_FALSE(ticker.tick(stop)); });
  stop.cancel();
  cancelled.join();
}

}  // namespace
}  // namespace tessel::async
