/*
 * Checks both index kinds against the same expectations through the PrefixIndex interface, then
 * covers what differs between them: tie-breaking and debug text. A last test drives the
 * process-wide kind from uninstalled to installed. The other tests construct their index classes
 * directly, so they do not touch that shared state.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "common/log.h"
#include "tessel/models/prefix_index/prefix_index.h"

namespace tessel::models {
namespace {

using Chain = std::vector<uint64_t>;

// Each TEST_P body runs once per kind, and make() gives it a fresh index, so nothing carries over
// between tests.
class BothIndexes : public ::testing::TestWithParam<PrefixIndexKind> {
 protected:
  std::unique_ptr<PrefixIndex> make() const {
    if (GetParam() == PrefixIndexKind::Radix) return std::make_unique<RadixTree>();
    return std::make_unique<LinearScan>();
  }
};

TEST_P(BothIndexes, EmptyChainsAndEmptyIndex) {
  auto index = make();
  EXPECT_EQ(index->match_best(Chain{1, 2}, 0), std::nullopt);
  index->insert(Chain{}, 0, 1);
  EXPECT_TRUE(index->is_empty());
  // Removing an empty chain must be harmless too; in the tree it returns before asking for the
  // last node of a path.
  index->remove(Chain{}, 0, 1);
  index->insert(Chain{1, 2}, 0, 1);
  EXPECT_EQ(index->match_best(Chain{}, 0), std::nullopt);
  EXPECT_EQ(index->match_best(Chain{9}, 0), std::nullopt);
  // The chain is identical to the stored one, so only the key 7 can cause the miss.
  EXPECT_EQ(index->match_best(Chain{1, 2}, 7), std::nullopt) << "another layout key";
}

TEST_P(BothIndexes, LongestSharedRun) {
  auto index = make();
  index->insert(Chain{1, 2, 3, 4, 5}, 0, 10);
  index->insert(Chain{1, 2, 3, 8, 9}, 0, 20);
  // Slot 10 shares three blocks with this prompt and slot 20 shares four, so the later, longer run
  // wins.
  EXPECT_EQ(index->match_best(Chain{1, 2, 3, 8}, 0), (PrefixMatch{20, 4}));
  // The prompt is longer than the stored chain; the match ends at the five stored blocks.
  EXPECT_EQ(index->match_best(Chain{1, 2, 3, 4, 5, 6}, 0), (PrefixMatch{10, 5}));
  EXPECT_EQ(index->len(), 2u);
}

TEST_P(BothIndexes, ReinsertReplacesTheId) {
  auto index = make();
  index->insert(Chain{1, 2}, 0, 1);
  index->insert(Chain{1, 2}, 0, 2);
  // A count of 1 shows that the second insert displaced the first and did not add beside it.
  EXPECT_EQ(index->len(), 1u);
  EXPECT_EQ(index->match_best(Chain{1, 2}, 0), (PrefixMatch{2, 2}));
}

TEST_P(BothIndexes, RemovingOneOfTwoIdenticalChainsKeepsTheOther) {
  auto index = make();
  index->insert(Chain{1, 2}, 0, 1);
  index->insert(Chain{1, 2}, 0, 2);
  index->remove(Chain{1, 2}, 0, 1);  // slot 1 was displaced; slot 2 stays registered
  EXPECT_EQ(index->match_best(Chain{1, 2}, 0), (PrefixMatch{2, 2}));
  index->remove(Chain{1, 2}, 0, 2);
  EXPECT_EQ(index->match_best(Chain{1, 2}, 0), std::nullopt);
  EXPECT_TRUE(index->is_empty());
}

TEST_P(BothIndexes, RemovingAShorterChainKeepsTheLongerOne) {
  auto index = make();
  index->insert(Chain{1, 2, 3}, 0, 1);
  index->insert(Chain{1, 2}, 0, 2);
  index->remove(Chain{1, 2}, 0, 2);
  EXPECT_EQ(index->match_best(Chain{1, 2, 3}, 0), (PrefixMatch{1, 3}));
  // Slot 1 still answers for the shorter prompt: its chain passes through {1,2}, so two of its
  // three blocks match.
  EXPECT_EQ(index->match_best(Chain{1, 2}, 0), (PrefixMatch{1, 2}));
  // Slot 1 is registered, but not for this chain, so the call must leave the count at 1.
  index->remove(Chain{7, 7}, 0, 1);
  EXPECT_EQ(index->len(), 1u);
  index->clear();
  EXPECT_TRUE(index->is_empty());
  EXPECT_EQ(index->match_best(Chain{1}, 0), std::nullopt);
}

// The kind's debug name becomes the test name suffix, so a failure shows which index it came from.
INSTANTIATE_TEST_SUITE_P(Kinds, BothIndexes, ::testing::Values(PrefixIndexKind::Linear, PrefixIndexKind::Radix),
                         [](const auto& info) { return std::string(prefix_index_kind_debug(info.param)); });

TEST(PrefixIndexTies, LinearEarlierWinsRadixDeeperThenLater) {
  LinearScan linear;
  linear.insert(Chain{1, 2, 3}, 0, 1);
  linear.insert(Chain{1, 2, 4}, 0, 2);
  // Both entries share two blocks with the prompt, and the linear index keeps the one inserted
  // first.
  EXPECT_EQ(linear.match_best(Chain{1, 2, 9}, 0), (PrefixMatch{1, 2}));

  RadixTree radix;
  radix.insert(Chain{1, 2, 3}, 0, 1);
  radix.insert(Chain{1, 2, 4, 5}, 0, 2);
  radix.insert(Chain{1, 2, 6, 7}, 0, 3);
  // At the node for {1, 2}: depths 3, 4, 4 — the later of the two deepest wins.
  EXPECT_EQ(radix.match_best(Chain{1, 2, 9}, 0), (PrefixMatch{3, 2}));
}

TEST(PrefixIndexDebug, NamesFields) {
  LinearScan linear;
  linear.insert(Chain{5}, 0, 3);
  EXPECT_EQ(linear.debug(), "LinearScan { entries: [LinearEntry { chained: [5], layout_key: 0, slot_id: 3 }] }");
  RadixTree radix;
  radix.insert(Chain{5}, 0, 3);
  // Node 0 is the root, with zero hash and no entries; its child at position 1 holds (3, 1), slot
  // 3 at chain depth 1.
  EXPECT_EQ(radix.debug(),
            "RadixTree { nodes: [RadixNode { children: [1], entries: [], block_hash: 0, layout_key: 0 }, "
            "RadixNode { children: [], entries: [(3, 1)], block_hash: 5, layout_key: 0 }], n_entries: 1 }");
}

// The stored kind cannot be reset, so the first two checks need a process in which nothing has
// installed one yet.
TEST(PrefixIndexKindInstall, FirstValueWins) {
  common::LogCapture logs;
  EXPECT_EQ(installed_prefix_index_kind(), std::nullopt);
  EXPECT_NE(dynamic_cast<LinearScan*>(build_active_index().get()), nullptr);
  install_prefix_index_kind(PrefixIndexKind::Radix);
  install_prefix_index_kind(PrefixIndexKind::Radix);
  install_prefix_index_kind(PrefixIndexKind::Linear);
  EXPECT_EQ(installed_prefix_index_kind(), PrefixIndexKind::Radix);
  EXPECT_NE(dynamic_cast<RadixTree*>(build_active_index().get()), nullptr);
  // Three installs leave one Info line and one warning: the first stores Radix, the second repeats
  // it silently, and the third asks for Linear and is refused.
  EXPECT_EQ(logs.find("prefix-index strategy installed").size(), 1u);
  const auto warns = logs.find("install_prefix_index_kind called more than once; keeping the first value");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(*warns[0].field("existing"), "Radix");
  EXPECT_EQ(*warns[0].field("requested"), "Linear");
}

}  // namespace
}  // namespace tessel::models
