/*
 * Runs overlapping steps from several threads on one pool and counts how often each task ran.
 */
#include "quarry/core/parallel_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quarry {
namespace {

TEST(ParallelForTest, EveryTaskRunsOnceAlsoWhenStepsOverlap) {
  // Size 1 has no workers and takes the inline path; the larger pools share steps among threads.
  for (size_t threads : {1u, 2u, 5u}) {
    ParallelFor pool(threads);
    constexpr size_t kCallers = 4, kTasks = 257, kRounds = 50;
    std::vector<std::vector<std::atomic<int>>> hits(kCallers);
    // Atomics cannot be copied or moved, so each row is built at full length and moved in whole.
    for (auto& h : hits) h = std::vector<std::atomic<int>>(kTasks);
    std::vector<std::thread> callers;
    for (size_t c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, c] {
        for (size_t round = 0; round < kRounds; ++round) {
          pool.run(kTasks, [&](size_t i) { hits[c][i].fetch_add(1); });
          // The step is over when run returns: nothing of it may still be running.
          for (size_t i = 0; i < kTasks; ++i) ASSERT_EQ(hits[c][i].load(), static_cast<int>(round + 1));
        }
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(pool.size(), threads);
  }
}

}  // namespace
}  // namespace quarry
