/*
 * Checks the clock, the main-thread executors and the workers, both the real ones and their test
 * doubles. The Qt tests run a real event loop that a timer ends. The others use a fake clock and a
 * manual executor, where work waits until the test calls runPending or advance. A recurring theme
 * is that cancelled calls, and calls whose context object has died, must not run.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "halyard/base/foundation/clock.h"
#include "halyard/base/foundation/main_executor.h"
#include "halyard/base/foundation/workers.h"
#include "testkit/halyard/fake_clock.h"
#include "testkit/halyard/manual_executor.h"
#include "testkit/halyard/queued_workers.h"

namespace halyard {
namespace {

using namespace std::chrono_literals;

// An application of the test's own, gone with the test; Qt keeps a reference to argc.
struct TestApplication {
  int argc = 1;
  char name[14] = "executor_test";
  char* argv[2] = {name, nullptr};
  // Declared last, so the arguments it refers to are built before it and destroyed after it.
  QCoreApplication app{argc, argv};
};

TEST(SystemClockTest, CancellingWakesASleepAtOnce) {
  common::CancelFlag flag;
  // The cancel may land before or during the sleep; either way the hour must be cut short and
  // false returned.
  std::thread canceller([flag] { flag.cancel(); });
  SystemClock clock;
  EXPECT_FALSE(clock.sleepFor(std::chrono::hours(1), flag));
  canceller.join();
  EXPECT_TRUE(clock.sleepFor(0s, common::CancelFlag()));
}

TEST(SystemClockTest, ContinuousTimeNeverRunsBehindMonotonicTime) {
  SystemClock clock;
  // Read in this order so that time passing between the two calls can only help the comparison.
  const auto monotonic = clock.monotonicNow();
  const auto continuous = clock.continuousNow();
  EXPECT_GE(continuous, monotonic);
  EXPECT_GE(clock.monotonicNow(), monotonic);
}

TEST(QtMainExecutorTest, RunsPostsFromAnyThreadOnTheMainThreadAndDropsCancelledTimers) {
  TestApplication test;
  QCoreApplication& app = test.app;
  QtMainExecutor main;
  std::vector<std::string> order;
  bool ranOnMain = false;

  auto dropped = main.postAfter(0ms, [&] { order.push_back("dropped"); });
  // Nothing fires before exec() starts the event loop, so this cancel is sure to come in time even
  // with a delay of zero.
  dropped.cancel();
  std::thread worker([&] {
    main.post([&] {
      ranOnMain = QThread::currentThread() == app.thread();
      order.push_back("posted");
    });
  });
  // Joining first puts "posted" in the queue ahead of the timer, which fixes the expected order.
  worker.join();
  main.postAfter(1ms, [&] {
    order.push_back("timer");
    app.quit();
  });
  app.exec();
  EXPECT_TRUE(ranOnMain);
  EXPECT_EQ(order, (std::vector<std::string>{"posted", "timer"}));
}

TEST(QtMainExecutorTest, DropsACallWhoseContextDiedBeforeItRan) {
  TestApplication test;
  QCoreApplication& app = test.app;
  QtMainExecutor main;
  std::vector<std::string> order;
  auto* doomed = new QObject;
  QObject kept;
  const QPointer<QObject> doomedContext = doomed;  // taken on the main thread, as a worker's caller does
  const QPointer<QObject> keptContext = &kept;
  std::thread worker([&] {
    main.post(doomedContext, [&] { order.push_back("doomed"); });
    main.post(keptContext, [&] { order.push_back("kept"); });
  });
  worker.join();
  main.postAfter(doomedContext, 1ms, [&] { order.push_back("doomed timer"); });
  // The calls are queued but the loop has not started, so the object dies between posting and
  // running.
  delete doomed;
  // Due after the doomed timer, so that one has had its chance to run before the loop quits.
  main.postAfter(&kept, 2ms, [&] {
    order.push_back("kept timer");
    app.quit();
  });
  app.exec();
  EXPECT_EQ(order, (std::vector<std::string>{"kept", "kept timer"}));
}

TEST(ManualExecutorTest, DropsACallWhoseContextDiedBeforeItRan) {
  testkit::FakeClock clock;
  testkit::ManualExecutor main(clock);
  std::vector<std::string> order;
  auto doomed = std::make_unique<QObject>();
  QObject kept;
  main.post(doomed.get(), [&] { order.push_back("doomed"); });
  main.post(&kept, [&] { order.push_back("kept"); });
  main.postAfter(doomed.get(), 1s, [&] { order.push_back("doomed timer"); });
  main.postAfter(&kept, 2s, [&] { order.push_back("kept timer"); });
  doomed.reset();
  // Passes both the 1 s and the 2 s timer, so the doomed one is dropped when due and does not stay
  // pending.
  main.advance(3s);
  EXPECT_EQ(order, (std::vector<std::string>{"kept", "kept timer"}));
  EXPECT_EQ(main.pendingTimers(), 0u);
}

// The first task delivers 42. The second is cancelled while it is running, so its 7 must not reach
// the results. The two extra CancelFlags serve as plain signals between the threads.
TEST(ThreadWorkersTest, RunThenHandsTheResultToTheMainThreadUnlessCancelled) {
  testkit::FakeClock clock;
  testkit::ManualExecutor main(clock);
  std::vector<int> results;
  {
    ThreadWorkers workers(2);
    runThen(workers, main, [](const common::CancelFlag&) { return 42; }, [&](int value) { results.push_back(value); });
    common::CancelFlag started;
    common::CancelFlag release;
    auto cancelled = runThen(
        workers, main,
        [started, release](const common::CancelFlag&) {  // copies share the flags; the task outlives this scope
          started.cancel();
          // The hour is only a limit, so a lost signal cannot block for ever; normally the release
          // below ends the wait.
          release.wait_for(std::chrono::hours(1));
          return 7;
        },
        [&](int value) { results.push_back(value); });
    // Waits until the task is really running; otherwise the cancel could just skip it and the case
    // under test would not arise.
    started.wait_for(std::chrono::hours(1));
    cancelled.cancel();
    release.cancel();
  }  // the workers finish here
  main.runPending();
  EXPECT_EQ(results, std::vector<int>{42});
}

TEST(ManualExecutorTest, TimersFireInTimeOrderAsTheClockAdvances) {
  testkit::FakeClock clock;
  testkit::ManualExecutor main(clock);
  std::vector<std::string> order;
  const auto start = clock.monotonicNow();
  main.postAfter(10s, [&] {
    order.push_back("10s");
    // Set while the clock stands at 10 s, so it is due at 15 s, inside the same advance that fired
    // its parent.
    main.postAfter(5s, [&] { order.push_back("15s"); });
  });
  main.postAfter(12s, [&] { order.push_back("12s"); });
  auto cancelled = main.postAfter(11s, [&] { order.push_back("11s"); });
  cancelled.cancel();
  main.post([&] { order.push_back("now"); });

  main.advance(9s);
  EXPECT_EQ(order, std::vector<std::string>{"now"});
  // 9 s and 6 s make 15 s, which just reaches the last timer; one due exactly at the new time must
  // fire.
  main.advance(6s);
  EXPECT_EQ(order, (std::vector<std::string>{"now", "10s", "12s", "15s"}));
  EXPECT_EQ(clock.monotonicNow() - start, 15s);
  EXPECT_EQ(main.pendingTimers(), 0u);
}

TEST(QueuedWorkersTest, TasksRunWhenDrainedAndCancelledOnesAreSkipped) {
  testkit::FakeClock clock;
  testkit::ManualExecutor main(clock);
  testkit::QueuedWorkers workers;
  std::vector<std::string> results;
  // The fake clock does not really wait: it records the 30 s and reports a finished sleep.
  runThen(workers, main, [&](const common::CancelFlag& flag) { return clock.sleepFor(30s, flag); },
          [&](bool slept) { results.push_back(slept ? "slept" : "stopped"); });
  auto skipped = workers.run([&](const common::CancelFlag&) { results.push_back("skipped ran"); });
  skipped.cancel();
  // A cancelled task still counts as queued; drain passes over it and returns only the number that
  // ran.
  EXPECT_EQ(workers.queued(), 2u);
  EXPECT_EQ(workers.drain(), 1u);
  EXPECT_TRUE(results.empty());  // the result waits for the main thread
  main.runPending();
  EXPECT_EQ(results, std::vector<std::string>{"slept"});
  EXPECT_EQ(clock.sleeps(), std::vector<Clock::Duration>{30s});
}

TEST(QueuedWorkersTest, AResultWhoseContextDiedIsDropped) {
  testkit::FakeClock clock;
  testkit::ManualExecutor main(clock);
  testkit::QueuedWorkers workers;
  std::vector<int> results;
  auto doomed = std::make_unique<QObject>();
  QObject kept;
  runThen(workers, main, doomed.get(), [](const common::CancelFlag&) { return 1; }, [&](int value) { results.push_back(value); });
  runThen(workers, main, &kept, [](const common::CancelFlag&) { return 2; }, [&](int value) { results.push_back(value); });
  EXPECT_EQ(workers.drain(), 2u);
  // Both tasks have finished by now, so the context dies between the work and the delivery of its
  // result.
  doomed.reset();
  main.runPending();
  EXPECT_EQ(results, std::vector<int>{2});
}

}  // namespace
}  // namespace halyard
