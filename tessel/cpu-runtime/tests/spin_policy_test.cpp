// The pool's spin policy: a thread stops spinning while its involuntary context switches keep
// growing (other processes want the cores) and spins again once they stop, looking at the
// count only once per window of waits.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tcr-spin-policy.h"

namespace tessel::tcr::detail {
namespace {

// Runs whole windows of waits with the given switch count read at each window's end and
// returns whether the thread would spin after each window.
std::vector<bool> spins_after_windows(const std::vector<int64_t>& counts) {
  SpinPolicy policy;
  std::vector<bool> spins;
  int reads = 0;
  for (int64_t count : counts) {
    for (int i = 0; i < SpinPolicy::kWindow; ++i) policy.finished_wait([&] {
        ++reads;
        return count;
      });
    spins.push_back(policy.budget() > 0);
  }
  EXPECT_EQ(reads, int(counts.size())) << "the count is read once per window";
  return spins;
}

TEST(SpinPolicy, StopsSpinningWhileTheThreadKeepsBeingSwitchedOut) {
  constexpr int64_t k = SpinPolicy::kContendedSwitches;
  struct Case {
    const char* name;
    std::vector<int64_t> counts;
    std::vector<bool> spins;
  };
  const Case cases[] = {
      {"quiet machine", {0, 0, 1, 1, 2}, {true, true, true, true, true}},
      {"a high count at the first look is not a rate", {1000}, {true}},
      {"just below the threshold", {5, 5 + k - 1, 5 + 2 * (k - 1)}, {true, true, true}},
      {"busy, then quiet again", {0, k, 3 * k, 3 * k, 3 * k + 1}, {true, false, false, true, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(spins_after_windows(c.counts), c.spins) << c.name;
}

TEST(SpinPolicy, PreemptedSpinPausesSpinningForSomeWaits) {
  SpinPolicy policy;
  policy.preempted();
  auto quiet = [] { return int64_t(0); };
  for (int i = 0; i < SpinPolicy::kBackoffWaits; ++i) {
    EXPECT_EQ(policy.budget(), 0u) << "wait " << i;
    policy.finished_wait(quiet);
  }
  EXPECT_GT(policy.budget(), 0u);
}

}  // namespace
}  // namespace tessel::tcr::detail
