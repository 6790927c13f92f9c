#include "common/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace {

TEST(WorkerPool, StartsThreadsOnDemandUpToTheMaximumAndQueuesTheRest) {
  common::WorkerPool pool(3);
  std::promise<void> gate;
  auto open = gate.get_future().share();
  std::atomic<int> started{0}, finished{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      ++started;
      open.wait();
      ++finished;
    }));
  }
  while (started < 3) std::this_thread::yield();
  EXPECT_EQ(pool.thread_count(), 3u);
  EXPECT_EQ(pool.queued(), 2u);
  gate.set_value();
  pool.shutdown();  // queued jobs still run
  EXPECT_EQ(finished.load(), 5);
  EXPECT_FALSE(pool.submit([] {}));
}

TEST(WorkerPool, IdleThreadsEndAfterTheIdleLimitAndComeBackOnDemand) {
  common::WorkerPool pool(2, std::chrono::milliseconds(20));
  std::atomic<int> runs{0};
  pool.submit([&] { ++runs; });
  pool.submit([&] { ++runs; });
  for (int i = 0; i < 500 && pool.thread_count() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(pool.thread_count(), 0u);
  std::promise<void> ran;
  pool.submit([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  pool.shutdown();
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace

namespace {

TEST(WorkerPool, AJobMayDestroyThePoolThatRunsIt) {
  // The last owner of the pool goes away inside one of the pool's own jobs; the worker must not
  // touch the freed pool afterwards (AddressSanitizer reports it if it does).
  std::promise<void> done;
  auto finished = done.get_future();
  {
    auto pool = std::make_shared<common::WorkerPool>(2);
    auto* raw = pool.get();
    raw->submit([owned = std::move(pool), &done]() mutable {
      owned.reset();
      done.set_value();
    });
  }
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the detached loop finish
}

}  // namespace
