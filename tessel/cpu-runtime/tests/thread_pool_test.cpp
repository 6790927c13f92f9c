// The worker pool: every index runs exactly once whatever the split, budget or nesting, and the
// split for independent items cuts at whole grains; a failing chunk reaches the caller; callers on several
// threads and jobs after idle periods (workers asleep) all complete.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tcr-thread-pool.h"

namespace tessel::tcr::detail {
namespace {

// Runs parallel_for over n items and checks each index was visited exactly once.
void expect_each_once(int64_t n, int64_t min_chunk) {
  std::vector<std::atomic<int>> seen(static_cast<size_t>(n));
  parallel_for(n, min_chunk, [&](int64_t b, int64_t e) {
    ASSERT_LE(0, b);
    ASSERT_LE(b, e);
    ASSERT_LE(e, n);
    for (int64_t i = b; i < e; ++i) seen[size_t(i)].fetch_add(1);
  });
  for (int64_t i = 0; i < n; ++i) ASSERT_EQ(seen[size_t(i)].load(), 1) << "index " << i << " of " << n;
}

TEST(ThreadPool, EveryIndexOnceForAnySplitAndBudget) {
  const int64_t sizes[][2] = {{1, 1}, {7, 1}, {64, 16}, {1000, 1}, {1000, 300}, {100000, 16}};
  for (int budget : {1, 2, 0}) {
    ScopedThreadBudget scope(budget);
    for (const auto& s : sizes) expect_each_once(s[0], s[1]);
  }
}

// The split for independent items: every index once, chunks cut at whole grains (only the
// end of the range may fall between), whatever the budget.
TEST(ThreadPool, IndependentSplitCoversEveryIndexOnceInWholeGrains) {
  const int64_t sizes[][2] = {{1, 16}, {16, 16}, {17, 16}, {1024, 16}, {151936, 16}, {1000, 7}, {5000000, 1}};
  for (int budget : {1, 2, 0}) {
    ScopedThreadBudget scope(budget);
    for (const auto& [n, grain] : sizes) {
      std::vector<std::atomic<int>> seen(static_cast<size_t>(n));
      std::atomic<int> misaligned{0};
      parallel_for_independent(n, grain, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) seen[size_t(i)].fetch_add(1);
        if (b % grain != 0 || (e != n && e % grain != 0) || b >= e) misaligned.fetch_add(1);
      });
      for (int64_t i = 0; i < n; ++i) ASSERT_EQ(seen[size_t(i)].load(), 1) << "index " << i << " of " << n;
      EXPECT_EQ(misaligned.load(), 0) << n << " items, grain " << grain;
    }
  }
}

TEST(ThreadPool, NestedJobsRunInlineOnTheirWorker) {
  std::atomic<int64_t> total{0};
  parallel_for(64, 1, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) {
      const auto outer = std::this_thread::get_id();
      parallel_for(100, 1, [&](int64_t ib, int64_t ie) {
        EXPECT_EQ(std::this_thread::get_id(), outer);
        total.fetch_add(ie - ib);
      });
    }
  });
  EXPECT_EQ(total.load(), 64 * 100);
}

TEST(ThreadPool, FailingChunkReachesTheCallerAndThePoolGoesOn) {
  for (int round = 0; round < 3; ++round) {
    EXPECT_THROW(parallel_for(256, 1,
                              [&](int64_t b, int64_t) {
                                if (b == 0) throw std::runtime_error("chunk failed");
                              }),
                 std::runtime_error);
    expect_each_once(4096, 8);
  }
}

TEST(ThreadPool, CallersOnSeveralThreadsAndAfterIdlePeriods) {
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        const int64_t n = 1 + (round * 37 + t * 11) % 5000;
        std::atomic<int64_t> sum{0};
        parallel_for(n, 4, [&](int64_t b, int64_t e) {
          int64_t s = 0;
          for (int64_t i = b; i < e; ++i) s += i;
          sum.fetch_add(s);
        });
        if (sum.load() != n * (n - 1) / 2) failures.fetch_add(1);
      }
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(failures.load(), 0);
  // Long enough for every worker to stop spinning and sleep.
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    expect_each_once(10000, 1);
  }
}

}  // namespace
}  // namespace tessel::tcr::detail
