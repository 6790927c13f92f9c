/*
 * Checks that a PunchThread runs posted calls in order, then timers by due time, all on a thread
 * of its own. Every callback records its name under a mutex, and the test waits for five of them.
 */
#include "halyard/phonelink/punch/punch_thread.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace halyard {
namespace {

using namespace std::chrono_literals;

TEST(PunchThread, RunsCallsInOrderThenTimersByDueTimeAndDropsCancelledOnes) {
  SystemClock clock;
  std::mutex mutex;
  std::condition_variable done;
  std::vector<std::string> ran;
  std::thread::id runner;
  const auto record = [&](std::string what) {
    return [&, what] {
      std::lock_guard lock(mutex);
      ran.push_back(what);
      runner = std::this_thread::get_id();
      done.notify_all();
    };
  };
  {
    // The timers are posted out of due order. The cancelled one was due before the late one, so it
    // would have appeared in the list by the time the wait ends.
    PunchThread thread(clock);
    thread.postAfter(30ms, record("late timer"));
    thread.postAfter(1ms, record("early timer"));
    thread.postAfter(5ms, record("cancelled timer")).cancel();
    for (int i = 0; i < 3; ++i) thread.post(record("call " + std::to_string(i)));
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, 20s, [&] { return ran.size() == 5; }));
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"call 0", "call 1", "call 2", "early timer", "late timer"}));
  EXPECT_NE(runner, std::this_thread::get_id());
}

}  // namespace
}  // namespace halyard
