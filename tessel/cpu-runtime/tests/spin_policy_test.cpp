// The pool's spin policy: a thread stops spinning while its involuntary context switches keep
// growing (other processes want the cores) and spins again once they stop, looking at the
// count only once per window of waits. The spin itself gives its core away at every look at the
// clock once it has lasted a moment, stops at its budget and notices clock jumps.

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

// spin_until on a clock that moves `step` ns per look (plus `jump` at look `jump_at`); done()
// holds from look `done_at` on (never when 0).
TEST(SpinPolicy, SpinYieldsAtEachLookAfterAMomentAndStopsAtItsBudget) {
  constexpr uint64_t y = SpinPolicy::kYieldAfterNs, jump = SpinPolicy::kPreemptedNs + 1;
  struct Case {
    const char* name;
    uint64_t budget, step;
    int done_at, jump_at;
    bool result;
    int yields;  // expected
    bool preempted;
  };
  const Case cases[] = {
      {"done before any look", 100'000, y / 4, -1, 0, true, 0, false},
      {"done before the first yield", 100'000, y / 4, 3, 0, true, 0, false},
      {"yields from kYieldAfterNs on", 100'000, y / 4, 10, 0, true, 7, false},
      {"no spin without a budget", 0, y / 4, 0, 0, false, 0, false},
      {"budget runs out: no yield at the last look", 10 * y, y, 0, 0, false, 9, false},
      {"a clock jump between two looks", 4 * jump, y / 4, 6, 2, true, 4, true},
  };
  for (const auto& c : cases) {
    int looks = 0, yields = 0, yields_before = 0;
    uint64_t clock = 0, last_look = 0;
    bool preempted = false;
    auto now = [&] {
      const uint64_t t = last_look = clock;
      clock += c.step;
      if (++looks - 1 == c.jump_at && c.jump_at > 0) clock += jump;
      return t;
    };
    // The first call reads the start; looks are counted from the call after it.
    auto done = [&] { return c.done_at < 0 || (c.done_at > 0 && looks - 1 >= c.done_at); };
    auto yield = [&] {
      ++yields;
      if (last_look < y) ++yields_before;  // the spin started at 0: this look came too early
    };
    EXPECT_EQ(spin_until(done, c.budget, &preempted, now, yield), c.result) << c.name;
    EXPECT_EQ(yields, c.yields) << c.name;
    EXPECT_EQ(yields_before, 0) << c.name;
    EXPECT_EQ(preempted, c.preempted) << c.name;
  }
}

}  // namespace
}  // namespace tessel::tcr::detail
