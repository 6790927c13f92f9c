#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/log.h"
#include "fake_entry.h"
#include "tessel/models/prompt_cache/prompt_cache.h"

namespace tessel::models {
namespace {

using testing::entry_of;
using testing::FakeEntry;
using testing::prompt_of;
using testing::test_seed;

struct SpillRecord final : SpillSink<FakeEntry> {
  explicit SpillRecord(std::vector<uint64_t>* uids) : uids(uids) {}
  void spill(const Slot<FakeEntry>& slot) override { uids->push_back(slot.slot_uid); }
  std::vector<uint64_t>* uids;
};

class PromptCacheKinds : public ::testing::TestWithParam<PrefixIndexKind> {
 protected:
  PromptCache<FakeEntry> make(size_t slots, uint64_t max_bytes = 1 << 20) {
    PromptCache<FakeEntry> cache(slots, max_bytes, GetParam());
    cache.set_spill_sink(std::make_unique<SpillRecord>(&spilled));
    return cache;
  }
  // A lookup as a decision makes it: the best match serves the tokens it holds of the prompt.
  std::optional<PrefixHit> lookup(PromptCache<FakeEntry>& cache, const std::vector<uint32_t>& tokens,
                                  uint64_t model = 1) {
    auto hit = cache.find_best_prefix(tokens, test_seed(), model);
    if (!hit) {
      cache.record_lookup(std::nullopt, 0, tokens.size());
      return hit;
    }
    const auto stored = cache.slots()[hit->slot_index].entry.prompt.size();
    cache.record_lookup(hit->slot_index, std::min(stored, tokens.size()), tokens.size());
    return hit;
  }
  std::vector<uint64_t> spilled;
};

TEST_P(PromptCacheKinds, HitsMissesAndBlockCounts) {
  auto cache = make(4);
  const auto stored = prompt_of(600);
  ASSERT_TRUE(cache.push(entry_of(stored)));
  // Finding a match decides nothing: only the recorded outcome counts.
  ASSERT_TRUE(cache.find_best_prefix(prompt_of(900), test_seed(), 1));
  EXPECT_EQ(cache.stats().hits + cache.stats().misses, 0u);
  auto hit = lookup(cache, stored);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->matched_blocks, 2u);
  // A longer prompt served from both blocks: a partial hit.
  auto longer = prompt_of(800);
  hit = lookup(cache, longer);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->matched_blocks, 2u);
  // Short prompts have no blocks and always miss; their snapshots are not admitted.
  EXPECT_FALSE(lookup(cache, prompt_of(100)));
  EXPECT_FALSE(cache.push(entry_of(prompt_of(100))));
  EXPECT_FALSE(lookup(cache, prompt_of(600, 5)));
  // A match that the decision could not use is a miss, with every block of the prompt missed.
  ASSERT_TRUE(cache.find_best_prefix(prompt_of(700), test_seed(), 1));
  cache.record_lookup(std::nullopt, 0, 700);
  const auto stats = cache.stats();
  EXPECT_EQ(stats.hits, 2u);
  EXPECT_EQ(stats.misses, 3u);
  EXPECT_EQ(stats.block_hits, 4u);
  EXPECT_EQ(stats.block_misses, 1u + 2u + 2u);
  EXPECT_EQ(stats.partial_hits, 1u);
  EXPECT_EQ(stats.bytes, 100u);
  EXPECT_EQ(stats.max_bytes, 1u << 20);
  EXPECT_EQ(cache.slots().size(), 1u);
}

// A new snapshot takes the place of the slots whose prompts its own begins with (evicted, so
// spilled with a tier), and of the one its run was cut back from, never of another model's or
// cache type's; where snapshots are cut back, only when it can be cut back wherever the old one
// resumes.
TEST_P(PromptCacheKinds, ASnapshotTakesThePlaceOfThoseItExtends) {
  const auto turn1 = prompt_of(600), turn2 = prompt_of(700), turn3 = prompt_of(800);
  // Parts from turn 2 (uid 1) before turn 1's end: resumed from turn 2 cut back to 550 tokens.
  std::vector<uint32_t> parted = prompt_of(550);
  for (const uint32_t t : prompt_of(250, 5000)) parted.push_back(t);
  const std::optional<uint64_t> from_turn2 = 1;
  auto raw = [](FakeEntry e) {
    e.raw = true;
    return e;
  };
  auto untruncatable = raw(entry_of(turn3));
  untruncatable.truncatable = false;
  auto parted_untruncatable = raw(entry_of(parted));
  parted_untruncatable.truncatable = false;
  struct Case {
    const char* name;
    bool cuts_back;
    FakeEntry made;
    size_t slots_after;
    std::optional<uint64_t> cut_from = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"extends both", true, raw(entry_of(turn3)), 1},
      {"cache without cut-backs", false, untruncatable, 1},
      {"another model", true, raw(entry_of(turn3, 100, 2)), 3},
      {"another cache type", true, raw(entry_of(turn3, 100, 1, testing::FakeQuant{"k4v4"})), 3},
      {"cannot be cut back", true, untruncatable, 3},
      {"resumes only at block boundaries", true, entry_of(turn3), 3},
      {"diverges", true, raw(entry_of(prompt_of(800, 5))), 3},
      {"parts from the one it was cut back from", true, raw(entry_of(parted)), 2, from_turn2},
      {"parts, another model", true, raw(entry_of(parted, 100, 2)), 3, from_turn2},
      {"parts, cannot be cut back", true, parted_untruncatable, 3, from_turn2},
      {"parts, cache without cut-backs", false, raw(entry_of(parted)), 3, from_turn2},
      {"parts, resumed from another slot", true, raw(entry_of(parted)), 3, std::optional<uint64_t>(99)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spilled.clear();
    auto cache = make(4);
    cache.set_cuts_back(c.cuts_back);
    // The longer first, so that neither takes the other's place.
    for (const auto& p : {turn2, turn1}) ASSERT_TRUE(cache.push(raw(entry_of(p))));
    ASSERT_TRUE(cache.push(c.made, c.cut_from));
    EXPECT_EQ(cache.slots().size(), c.slots_after);
    EXPECT_EQ(cache.stats().evictions, 3u - c.slots_after);
    EXPECT_EQ(spilled.size(), 3u - c.slots_after);
    if (c.cut_from && c.slots_after < 3) {
      EXPECT_EQ(spilled, std::vector<uint64_t>{*c.cut_from});
    }
  }
}

TEST_P(PromptCacheKinds, AnotherModelsSnapshotIsNeverFound) {
  auto cache = make(4);
  const auto stored = prompt_of(600);
  ASSERT_TRUE(cache.push(entry_of(stored, 100, /*model=*/1)));
  EXPECT_FALSE(lookup(cache, stored, /*model=*/2));
  ASSERT_TRUE(cache.push(entry_of(stored, 100, /*model=*/2)));
  const auto hit = lookup(cache, stored, 2);
  ASSERT_TRUE(hit);
  EXPECT_EQ(cache.slots()[hit->slot_index].entry.model, 2u);
}

TEST_P(PromptCacheKinds, LeastRecentlyUsedIsEvictedAndSpilled) {
  auto cache = make(2);
  ASSERT_TRUE(cache.push(entry_of(prompt_of(300, 1))));    // uid 1
  ASSERT_TRUE(cache.push(entry_of(prompt_of(300, 2))));    // uid 2
  ASSERT_TRUE(lookup(cache, prompt_of(300, 1)));           // uid 1 is now the most recent
  ASSERT_TRUE(cache.push(entry_of(prompt_of(300, 3))));    // evicts uid 2
  EXPECT_EQ(spilled, (std::vector<uint64_t>{2}));
  EXPECT_TRUE(lookup(cache, prompt_of(300, 1)));
  EXPECT_FALSE(lookup(cache, prompt_of(300, 2)));
  EXPECT_EQ(cache.stats().evictions, 1u);
}

TEST_P(PromptCacheKinds, ByteCapEvictsFirstThenCount) {
  common::LogCapture logs;
  auto cache = make(2, 250);
  ASSERT_TRUE(cache.push(entry_of(prompt_of(300, 1))));
  ASSERT_TRUE(cache.push(entry_of(prompt_of(300, 2))));
  // 200 + 100 > 250: the byte rule evicts uid 1; the list is then below its limit.
  ASSERT_TRUE(cache.push(entry_of(prompt_of(300, 3))));
  EXPECT_EQ(spilled, (std::vector<uint64_t>{1}));
  EXPECT_EQ(cache.slots().size(), 2u);
  EXPECT_FALSE(cache.push(entry_of(prompt_of(300, 4), 251)));
  EXPECT_TRUE(logs.contains(common::LogLevel::Warn, "prompt cache: snapshot KV exceeds RAM cap"));
  EXPECT_EQ(cache.slots().size(), 2u);

  auto zero = make(2, 0);
  EXPECT_FALSE(zero.push(entry_of(prompt_of(300), 1)));
}

TEST_P(PromptCacheKinds, ResizeKeepsTheMostRecentlyUsed) {
  auto cache = make(3);
  for (uint32_t base : {1u, 2u, 3u}) ASSERT_TRUE(cache.push(entry_of(prompt_of(300, base))));
  ASSERT_TRUE(lookup(cache, prompt_of(300, 1)));
  cache.resize(2);
  EXPECT_EQ(cache.max_slots(), 2u);
  EXPECT_EQ(spilled, (std::vector<uint64_t>{2}));
  cache.resize(0);
  EXPECT_EQ(cache.max_slots(), 1u);
  ASSERT_EQ(cache.slots().size(), 1u);
  EXPECT_EQ(cache.slots()[0].slot_uid, 1u);
  EXPECT_TRUE(lookup(cache, prompt_of(300, 1)));
}

TEST_P(PromptCacheKinds, IdenticalChainsKeepTheIndexConsistent) {
  // Two prompts sharing their only full block, with different tails: identical chains.
  auto a = prompt_of(300, 1);
  auto b = a;
  b.back() += 1;
  for (size_t removed : {0u, 1u}) {
    SCOPED_TRACE(removed == 0 ? "older removed" : "newer removed");
    auto cache = make(3);
    ASSERT_TRUE(cache.push(entry_of(a)));  // uid 1
    ASSERT_TRUE(cache.push(entry_of(b)));  // uid 2, same chain
    ASSERT_TRUE(cache.push(entry_of(prompt_of(300, 5))));
    cache.remove_without_spill(removed);
    const auto& survivor = removed == 0 ? b : a;
    const auto hit = lookup(cache, survivor);
    ASSERT_TRUE(hit) << "the surviving twin must still be found";
    EXPECT_EQ(cache.slots()[hit->slot_index].entry.prompt, survivor);
    EXPECT_EQ(cache.index().len(), 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PromptCacheKinds, ::testing::Values(PrefixIndexKind::Linear, PrefixIndexKind::Radix),
                         [](const auto& info) { return std::string(prefix_index_kind_debug(info.param)); });

struct ScriptedHydrate final : SsdHydrate<FakeEntry> {
  std::optional<FakeEntry> entry;
  bool fail = false;
  int calls = 0;
  Result<std::optional<FakeEntry>> hydrate(std::span<const uint32_t>) override {
    calls += 1;
    if (fail) return common::fail(Error::other("index unreadable"));
    return entry;
  }
};

TEST(PromptCacheHydration, MissHydratesAndFindsAgain) {
  PromptCache<FakeEntry> cache(2, 1 << 20, PrefixIndexKind::Linear);
  auto source = std::make_unique<ScriptedHydrate>();
  auto* raw = source.get();
  auto hydrated = entry_of(prompt_of(512));
  hydrated.hydrated = true;
  raw->entry = hydrated;
  cache.set_hydrate_source(std::move(source));
  const auto tokens = prompt_of(700);
  ASSERT_FALSE(cache.find_best_prefix(tokens, test_seed(), 1));
  const auto hit = cache.hydrate_from_ssd(tokens, test_seed(), 1);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->matched_blocks, 2u);
  // The decision that follows counts the lookup; the read-back counts as an SSD hit.
  const auto stats = cache.stats();
  EXPECT_EQ(stats.misses + stats.hits, 0u);
  EXPECT_EQ(stats.ssd_hits, 1u);

  common::LogCapture logs;
  raw->fail = true;
  EXPECT_FALSE(cache.hydrate_from_ssd(prompt_of(300, 9), test_seed(), 1));
  EXPECT_TRUE(logs.contains(common::LogLevel::Warn, "ssd-hydrate: source error, treating as miss"));
  EXPECT_TRUE(cache.has_hydrate_source()) << "the source stays installed";
}

// At a stop every snapshot of the run goes to the sink, the most recently used first, and stays;
// one read back from disk is there already.
TEST(PromptCacheStop, SpillsTheRunsSnapshotsMostRecentFirstAndKeepsThem) {
  std::vector<uint64_t> spilled;
  PromptCache<FakeEntry> cache(4, 1 << 20, PrefixIndexKind::Linear);
  EXPECT_EQ(cache.spill_resident(), 0u) << "no sink, nothing to write";
  cache.set_spill_sink(std::make_unique<SpillRecord>(&spilled));
  auto read_back = entry_of(prompt_of(512, 3));
  read_back.hydrated = true;
  for (auto e : {entry_of(prompt_of(600, 1)), entry_of(prompt_of(600, 2)), read_back, entry_of(prompt_of(600, 4))})
    ASSERT_TRUE(cache.push(e));
  const auto used = cache.find_best_prefix(prompt_of(600, 2), test_seed(), 1);
  ASSERT_TRUE(used);
  cache.record_lookup(used->slot_index, 600, 600);
  EXPECT_EQ(cache.spill_resident(), 3u);
  EXPECT_EQ(spilled, (std::vector<uint64_t>{2, 4, 1}));
  EXPECT_EQ(cache.slots().size(), 4u);
  EXPECT_TRUE(cache.wait_spilled(std::chrono::steady_clock::now()));
}

// A block that came back without some layer's keys or values cannot stand for its prompt: it is
// not admitted, so the one RAM snapshot stays, and no SSD hit is counted.
TEST(PromptCacheHydration, ARebuildMissingALayerIsNotAdmitted) {
  PromptCache<FakeEntry> cache(1, 1 << 20, PrefixIndexKind::Linear);
  ASSERT_TRUE(cache.push(entry_of(prompt_of(300, 5))));
  auto source = std::make_unique<ScriptedHydrate>();
  auto hydrated = entry_of(prompt_of(512));
  hydrated.hydrated = true;
  hydrated.payload_less = true;
  source->entry = hydrated;
  cache.set_hydrate_source(std::move(source));
  common::set_min_log_level(common::LogLevel::Debug);
  common::LogCapture logs;
  const auto tokens = prompt_of(700);
  ASSERT_FALSE(cache.find_best_prefix(tokens, test_seed(), 1));
  EXPECT_FALSE(cache.hydrate_from_ssd(tokens, test_seed(), 1));
  EXPECT_TRUE(logs.contains(common::LogLevel::Debug, "holds a layer without its keys or values"));
  ASSERT_EQ(cache.slots().size(), 1u);
  EXPECT_EQ(cache.slots()[0].entry.prompt, prompt_of(300, 5));
  const auto stats = cache.stats();
  EXPECT_EQ(stats.ssd_hits, 0u);
  EXPECT_EQ(stats.evictions, 0u);
}

TEST(RamCap, Resolution) {
  EXPECT_EQ(resolve_ram_cap_bytes(std::nullopt), 2147483648ULL);
  EXPECT_EQ(resolve_ram_cap_bytes(-1.0), 2147483648ULL);
  EXPECT_EQ(resolve_ram_cap_bytes(std::numeric_limits<double>::quiet_NaN()), 2147483648ULL);
  EXPECT_EQ(resolve_ram_cap_bytes(-0.0), 0u);
  EXPECT_EQ(resolve_ram_cap_bytes(1.5), 1610612736ULL);
  EXPECT_EQ(resolve_ram_cap_bytes(1e30), UINT64_MAX);

  common::LogCapture logs;
  install_ram_cap(0.5);
  install_ram_cap(0.5);
  install_ram_cap(4.0);
  EXPECT_EQ(installed_ram_cap(), 536870912ULL);
  EXPECT_EQ(logs.find("prompt-cache RAM cap installed").size(), 1u);
  EXPECT_EQ(*logs.find("prompt-cache RAM cap installed")[0].field("source"), "cli");
  EXPECT_EQ(logs.find("install_ram_cap called more than once").size(), 1u);
  EXPECT_EQ(PromptCache<FakeEntry>(3).max_bytes(), 536870912ULL);
}

}  // namespace
}  // namespace tessel::models
