// The pool's spin policy: a thread stops spinning while its involuntary context switches keep
// growing (other processes want the cores) and spins again once they stop, looking at the
// count only once per window of waits; switches the thread asked for by yielding do not count.
// The spin itself gives its core away at every look at the clock once it has lasted a moment,
// stops at its budget, notices clock jumps and reports the yields that gave the core away.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tcr-spin-policy.h"

namespace tessel::tcr::detail {
namespace {

// Runs whole windows of waits with the given switch count read at each window's end (and the
// given yields that gave the core away, if any, reported by the window's waits) and returns
// whether the thread would spin after each window.
std::vector<bool> spins_after_windows(const std::vector<int64_t>& counts, const std::vector<int>& yields_away = {}) {
  SpinPolicy policy;
  std::vector<bool> spins;
  int reads = 0;
  for (size_t w = 0; w < counts.size(); ++w) {
    const int away = w < yields_away.size() ? yields_away[w] : 0;
    for (int i = 0; i < SpinPolicy::kWindow; ++i) policy.finished_wait(i < away ? 1 : 0, [&] {
        ++reads;
        return counts[w];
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

TEST(SpinPolicy, SwitchesFromItsOwnYieldsDoNotStopTheSpin) {
  constexpr int64_t k = SpinPolicy::kContendedSwitches;
  struct Case {
    const char* name;
    std::vector<int64_t> counts;
    std::vector<int> yields_away;
    std::vector<bool> spins;
  };
  const Case cases[] = {
      {"every switch a yield", {0, 2 * k, 5 * k}, {0, 2 * k, 3 * k}, {true, true, true}},
      {"yields and just too many others", {0, 2 * k}, {0, k}, {true, false}},
      {"a window's yields are not carried into the next", {0, 3 * k, 4 * k}, {0, 3 * k + 5, 0}, {true, true, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(spins_after_windows(c.counts, c.yields_away), c.spins) << c.name;
}

TEST(SpinPolicy, PreemptedSpinPausesSpinningForSomeWaits) {
  SpinPolicy policy;
  policy.preempted();
  auto quiet = [] { return int64_t(0); };
  for (int i = 0; i < SpinPolicy::kBackoffWaits; ++i) {
    EXPECT_EQ(policy.budget(), 0u) << "wait " << i;
    policy.finished_wait(0, quiet);
  }
  EXPECT_GT(policy.budget(), 0u);
}

// spin_until on a fake clock: each look at done() takes step / kPausesPerLook ns, each yield
// yield_ns, and `jump` ns pass after look number jump_at at done() (0: none); done() holds from
// done_at ns on (at once when -1, never when 0).
TEST(SpinPolicy, SpinYieldsAtEachLookAfterAMomentAndStopsAtItsBudget) {
  constexpr uint64_t jump = SpinPolicy::kPreemptedNs + 1, away = SpinPolicy::kYieldedAwayNs;
  constexpr uint64_t step = 32 * SpinPolicy::kPausesPerLook;  // 1024 ns between looks at the clock
  struct Case {
    const char* name;
    uint64_t budget, yield_ns;
    int64_t done_at;
    int jump_at;
    bool result;
    int yields, yields_away;  // expected
    bool preempted;
  };
  const Case cases[] = {
      {"done at once", 100'000, 0, -1, 0, true, 0, 0, false},
      {"done before the first yield", 100'000, 0, 1500, 0, true, 0, 0, false},
      {"yields at each look from kYieldAfterNs on", 100'000, 0, 10 * step, 0, true, 9, 0, false},
      {"no spin without a budget", 0, 0, 0, 0, false, 0, 0, false},
      {"budget runs out; short yields kept the core", 20'000, away - 1, 0, 0, false, 3, 0, false},
      {"yields that gave the core away", 20'000, away, 0, 0, false, 3, 3, false},
      {"a long yield is not a preemption", 4 * jump, jump, 0, 0, false, 4, 4, false},
      {"a clock jump between two looks is", 4 * jump, 0, jump + 4000, 40, true, 2, 0, true},
  };
  for (const auto& c : cases) {
    uint64_t clock = 0;
    int checks = 0, yields = 0, yields_early = 0, yields_away = 0;
    bool preempted = false;
    auto now = [&] { return clock; };
    auto done = [&] {
      const bool held = c.done_at < 0 || (c.done_at > 0 && clock >= uint64_t(c.done_at));
      clock += step / SpinPolicy::kPausesPerLook;
      if (++checks == c.jump_at) clock += jump;
      return held;
    };
    auto yield = [&] {
      ++yields;
      if (clock < SpinPolicy::kYieldAfterNs) ++yields_early;  // the spin started at 0
      clock += c.yield_ns;
    };
    EXPECT_EQ(spin_until(done, c.budget, &preempted, &yields_away, now, yield), c.result) << c.name;
    EXPECT_EQ(yields, c.yields) << c.name;
    EXPECT_EQ(yields_early, 0) << c.name;
    EXPECT_EQ(yields_away, c.yields_away) << c.name;
    EXPECT_EQ(preempted, c.preempted) << c.name;
  }
}

}  // namespace
}  // namespace tessel::tcr::detail
