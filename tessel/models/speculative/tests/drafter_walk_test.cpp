// The walks that compare a round's drafts with the verifier's tokens, and DFlash's adaptive
// block size.

#include <gtest/gtest.h>

#include "tessel/models/speculative/drafter_loop.h"

using namespace tessel;
using namespace tessel::models::speculative;

// There is one target more than there are drafts: target i is the verifier's token after the first
// i drafts. With drafts 4, 5, 6 and targets 4, 5, 7, 9 two drafts agree, and 7 is committed in
// place of the third.
TEST(DrafterWalk, BlockWalkCommitsTheAgreeingPrefixAndOneTarget) {
  struct Case {
    const char* name;
    std::vector<uint32_t> drafts, targets;
    size_t budget;
    // The agreeing prefix before the budget is applied: with a budget of 2 it can be 3 while only
    // two tokens are committed.
    size_t accepted;
    std::vector<uint32_t> committed;
  };
  const std::vector<Case> cases = {
      {"first draft rejected", {4, 5, 6}, {1, 2, 3, 9}, 10, 0, {1}},
      {"all accepted", {4, 5, 6}, {4, 5, 6, 9}, 10, 3, {4, 5, 6, 9}},
      {"middle", {4, 5, 6}, {4, 5, 7, 9}, 10, 2, {4, 5, 7}},
      {"budget cuts all accepted", {4, 5, 6}, {4, 5, 6, 9}, 2, 3, {4, 5}},
      {"budget cuts rejection", {4, 5, 6}, {1, 5, 6, 9}, 2, 0, {1}},
      {"budget zero", {4}, {4, 2}, 0, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Walk walk = walk_block_greedy(c.drafts, c.targets, c.budget);
    EXPECT_EQ(walk.accepted, c.accepted);
    EXPECT_EQ(walk.committed, c.committed);
  }
}

// The deferred walk asks for the verifier's token of a row only when it gets there, and commits
// what the block walk commits.
TEST(DrafterWalk, DeferredWalkReachesOnlyTheRowsItNeeds) {
  struct Case {
    std::vector<uint32_t> drafts, targets;
    size_t budget;
    // One row for each accepted draft plus the row that ends the walk. The budget does not shorten
    // this: the last case commits two tokens but still reads all 4 rows.
    size_t rows_reached;
  };
  const std::vector<Case> cases = {
      {{4, 5, 6}, {1, 2, 3, 9}, 10, 1},
      {{4, 5, 6}, {4, 2, 3, 9}, 10, 2},
      {{4, 5, 6}, {4, 5, 6, 9}, 10, 4},
      {{4, 5, 6}, {4, 5, 6, 9}, 2, 4},
  };
  for (const Case& c : cases) {
    size_t calls = 0;
    auto walk = walk_deferred(c.drafts, c.budget, [&](size_t i) -> Result<uint32_t> {
      ++calls;
      return c.targets.at(i);
    });
    ASSERT_TRUE(walk.ok());
    EXPECT_EQ(calls, c.rows_reached);
    const Walk block = walk_block_greedy(c.drafts, c.targets, c.budget);
    EXPECT_EQ(walk->accepted, block.accepted);
    EXPECT_EQ(walk->committed, block.committed);
  }
  // An error from the callback must come back unchanged, not as a shorter walk.
  auto failed = walk_deferred(std::vector<uint32_t>{1}, 4, [](size_t) -> Result<uint32_t> {
    return common::fail(Error::model("head failed"));
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "head failed");
}

TEST(DrafterWalk, NextBlockSizeFollowsAcceptance) {
  // Each round is {accepted, drafted}, and a round of n drafts had a block of n + 1. So {7, 7} is
  // a fully accepted block of 8, which grows to 10, while {1, 15} halves a block of 16 to 8.
  auto repeat = [](RoundCounts r, size_t n) { return std::vector<RoundCounts>(n, r); };
  struct Case {
    const char* name;
    std::vector<RoundCounts> history;
    // The limit bounds growth and is the size used with no history. The cap stands for the
    // remaining budget and wins over everything, even the floor of 4.
    size_t limit, cap, expected;
  };
  // The empty round comes last, where a size taken from the latest round would go wrong. The
  // result must stay 10, as without it.
  std::vector<RoundCounts> with_empty = repeat({7, 7}, 8);
  with_empty.push_back({0, 0});
  const std::vector<Case> cases = {
      {"empty history gives the cap", {}, 16, 100, 16},
      {"remaining budget caps", repeat({15, 15}, 4), 16, 4, 4},
      {"poor but long", repeat({7, 15}, 4), 16, 100, 14},
      {"very poor halves", repeat({1, 15}, 4), 16, 100, 8},
      {"full acceptance grows", repeat({7, 7}, 8), 16, 100, 10},
      {"rounds with no drafts are ignored", with_empty, 16, 100, 10},
      {"growth stops at the limit", repeat({7, 7}, 8), 9, 100, 9},
      {"small poor blocks keep the floor", repeat({0, 3}, 4), 16, 100, 4},
      {"cap of one", repeat({7, 7}, 2), 16, 1, 1},
      {"mid acceptance keeps the size", repeat({5, 7}, 4), 16, 100, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dflash_next_block_size(c.history, c.limit, c.cap), c.expected);
  }
}
