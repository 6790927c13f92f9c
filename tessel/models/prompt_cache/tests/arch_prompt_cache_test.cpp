#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "common/log.h"
#include "fake_entry.h"
#include "tessel/models/prompt_cache/arch_prompt_cache.h"

namespace tessel::models {
namespace {

using testing::entry_of;
using testing::FakeEntry;
using testing::FakeQuant;
using testing::prompt_of;
using Kind = Consumed<FakeEntry>::Kind;

constexpr const char* kQwen3 = "Qwen3ForCausalLM";
constexpr const char* kGemma3 = "Gemma3ForConditionalGeneration";
constexpr const char* kGemma4 = "Gemma4ForConditionalGeneration";
constexpr const char* kQwen35 = "Qwen3_5MoeForConditionalGeneration";

void push(ArchPromptCache<FakeEntry>& family, FakeEntry entry) {
  ASSERT_TRUE(family.with_inner_mut([&](auto& cache) { ASSERT_TRUE(cache.push(std::move(entry))); }));
}

std::vector<uint32_t> concat(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<uint32_t> head(const std::vector<uint32_t>& v, size_t n) { return {v.begin(), v.begin() + n}; }

// The branch the lookup took, as its one INFO record says.
std::string branch_of(const common::LogCapture& logs) {
  const auto lookups = logs.find("prompt cache lookup");
  if (lookups.size() != 1) return "lookups: " + std::to_string(lookups.size());
  return *lookups[0].field("branch");
}

TEST(ArchPromptCache, ExactOnlyFamilyServesOnlyIdenticalPrompts) {
  common::set_min_log_level(common::LogLevel::Debug);
  ArchPromptCache<FakeEntry> family(kQwen35);
  EXPECT_EQ(family.decide(prompt_of(300), {}, 1).kind, Kind::Miss) << "no store yet";
  family.ensure(4);
  const auto stored = prompt_of(300);
  push(family, entry_of(stored));
  auto exact = family.decide(stored, {}, 1);
  ASSERT_EQ(exact.kind, Kind::Exact);
  EXPECT_EQ(exact.entry->prompt, stored);
  EXPECT_EQ(*exact.entry->copies, 1) << "an independent copy is handed out";

  common::LogCapture logs;
  EXPECT_EQ(family.decide(prompt_of(600), {}, 1).kind, Kind::Miss);
  EXPECT_EQ(branch_of(logs), "hydrated_declined_to_exact");
  EXPECT_EQ(family.stats()->hits, 1u);
  EXPECT_EQ(family.stats()->misses, 1u) << "a match that serves nothing is a miss";
}

// Each lookup logs one INFO record of what it decided, and the statistics count the same: the
// path, the tokens reused and the blocks they skip.
TEST(ArchPromptCache, TheLookupRecordAndTheStatisticsAgree) {
  ArchPromptCache<FakeEntry> family(kQwen3);
  family.ensure(4);
  const auto base = prompt_of(2000);
  auto raw = entry_of(head(base, 600));
  raw.raw = true;
  push(family, raw);
  struct Case {
    size_t prompt_len;
    const char* path;
    uint64_t reused;
  };
  const Case cases[] = {{600, "exact_hit", 600}, {900, "prefix", 600}, {300, "prefix", 284}, {255, "miss", 0}};
  uint64_t hits = 0, misses = 0, block_hits = 0, partial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt_len);
    common::LogCapture logs;
    (void)family.decide(head(base, c.prompt_len), {}, 1);
    const auto lookups = logs.find("prompt cache lookup");
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].level, common::LogLevel::Info);
    EXPECT_EQ(*lookups[0].field("cache_path"), c.path);
    EXPECT_EQ(*lookups[0].field("reused_len"), std::to_string(c.reused));
    EXPECT_EQ(*lookups[0].field("prompt_len"), std::to_string(c.prompt_len));
    (c.reused > 0 ? hits : misses) += 1;
    block_hits += c.reused / kBlockTokens;
    partial += c.reused > 0 && c.reused < c.prompt_len;
  }
  const auto stats = family.stats().value();
  EXPECT_EQ(stats.hits, hits);
  EXPECT_EQ(stats.misses, misses);
  EXPECT_EQ(stats.block_hits, block_hits);
  EXPECT_EQ(stats.partial_hits, partial);
}

TEST(ArchPromptCache, TwoModelsOfOneFamilyNeverShare) {
  ArchPromptCache<FakeEntry> family(kQwen3);
  family.ensure(4);
  const auto stored = prompt_of(300);
  push(family, entry_of(stored, 100, /*model=*/model_identity_key("org/a")));
  EXPECT_EQ(family.decide(stored, {}, model_identity_key("org/b")).kind, Kind::Miss);
  EXPECT_EQ(family.decide(stored, {}, model_identity_key("org/a")).kind, Kind::Exact);
}

// The families that reuse a prefix: a snapshot of raw rows serves any common prefix, leaving at
// least a chunk the prefill kernels take; one of stored rows serves up to a block boundary,
// leaving at least a token. Where the snapshot goes past that point it is cut back there.
TEST(ArchPromptCache, PrefixReuseTable) {
  struct Case {
    const char* name;
    bool raw;
    size_t stored_len;
    size_t prompt_len;
    bool replay;
    bool diverges;  // the stored prompt leaves the new one after its first 500 tokens
    Kind kind;
    uint64_t length;
  };
  const std::vector<Case> cases = {
      {"raw: stored prompt is a prefix", true, 600, 900, true, false, Kind::PrefixExact, 600},
      {"raw: a short rest is lengthened", true, 600, 610, true, false, Kind::Prefix, 594},
      {"raw: the prompt is a prefix of the stored one", true, 700, 512, true, false, Kind::Prefix, 496},
      {"raw: identical", true, 600, 600, true, false, Kind::Exact, 0},
      {"raw: identical, no replay", true, 600, 600, false, false, Kind::Prefix, 584},
      {"raw: diverging", true, 800, 900, true, true, Kind::Prefix, 500},
      {"stored rows: a prefix ending mid-block", false, 600, 900, true, false, Kind::Prefix, 512},
      {"stored rows: a block-aligned prefix", false, 512, 900, true, false, Kind::PrefixExact, 512},
      {"stored rows: two matched blocks back off by one", false, 700, 512, true, false, Kind::Prefix, 256},
      {"stored rows: one matched block leaves nothing", false, 700, 256, true, false, Kind::Miss, 0},
      {"stored rows: diverging", false, 800, 900, true, true, Kind::Prefix, 256},
  };
  const auto base = prompt_of(1000);
  for (const char* arch : {kGemma4, kQwen3, "LlamaForCausalLM"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(arch) + ": " + c.name);
      ArchPromptCache<FakeEntry> family(arch);
      family.ensure(4);
      auto stored = head(base, c.stored_len);
      if (c.diverges) std::fill(stored.begin() + 500, stored.end(), 7u);
      auto entry = entry_of(stored);
      entry.raw = c.raw;
      push(family, entry);
      auto decision = family.decide(head(base, c.prompt_len), {}, 1, c.replay);
      EXPECT_EQ(decision.kind, c.kind);
      EXPECT_EQ(decision.length, c.length);
      if (decision.entry && c.kind != Kind::Exact) {
        EXPECT_EQ(decision.entry->prompt.size(), c.length);
      }
    }
  }
}

TEST(ArchPromptCache, Gemma4FallsBackToAShorterReusableSlot) {
  ArchPromptCache<FakeEntry> family(kGemma4);
  family.ensure(4);
  const auto base = prompt_of(1100);
  auto shorter = entry_of(head(base, 600));
  shorter.raw = true;
  push(family, shorter);
  // Shares three blocks with the prompt but diverges after; its sliding window is full.
  auto diverging = entry_of(concat(head(base, 800), prompt_of(224, 50000)));
  diverging.raw = true;
  diverging.truncatable = false;
  push(family, diverging);
  common::LogCapture logs;
  const auto decision = family.decide(base, {}, 1);
  EXPECT_EQ(decision.kind, Kind::PrefixExact);
  EXPECT_EQ(decision.length, 600u);
  EXPECT_EQ(branch_of(logs), "fallback_reuse");
  bool seen = false;
  for (const auto& e : logs.events()) {
    if (e.field("fallback_slot")) {
      seen = true;
      EXPECT_EQ(*e.field("fallback_slot"), "0");
      EXPECT_EQ(*e.field("reuse_len"), "600");
    }
  }
  EXPECT_TRUE(seen);
}

// The hybrid family's decision: a snapshot made in the process serves only its own prompt; an
// SSD-hydrated one serves as the strict prefix of a longer prompt, and when the best hash match
// cannot, the longest hydrated strict prefix does. Nothing is ever cut back.
TEST(ArchPromptCache, Qwen35DecisionTable) {
  const auto base = prompt_of(1100);
  auto made = [](std::vector<uint32_t> p) { return entry_of(std::move(p)); };
  auto hydrated = [](std::vector<uint32_t> p) {
    auto e = entry_of(std::move(p));
    e.hydrated = true;
    return e;
  };
  auto failing = [](FakeEntry e) {
    e.fail_copies = true;
    return e;
  };
  auto other_type = [](FakeEntry e) {
    e.quant = FakeQuant{"k4v4"};
    return e;
  };
  struct Case {
    const char* name;
    std::vector<FakeEntry> slots;  // pushed in order
    size_t prompt_len;
    Kind kind;
    size_t reused_len;  // tokens of the entry handed out
    const char* branch;
    size_t slots_after;
  };
  const std::vector<Case> cases = {
      {"identical prompt", {made(head(base, 600))}, 600, Kind::Exact, 600, "exact", 1},
      {"extension of a snapshot made here", {made(head(base, 600))}, 900, Kind::Miss, 0, "hydrated_declined_to_exact", 1},
      {"hydrated strict prefix", {hydrated(head(base, 512))}, 900, Kind::PrefixExact, 512, "prefix_exact", 1},
      {"hydrated prefix equal to the prompt", {hydrated(head(base, 512))}, 512, Kind::Miss, 0, "non_reusable", 1},
      // The 512-token block takes the place of the 256-token one it begins with.
      {"hydrated non-prefix falls back to the longest hydrated prefix",
       {hydrated(concat(head(base, 700), prompt_of(100, 70000))), hydrated(head(base, 256)), hydrated(head(base, 512))},
       900, Kind::PrefixExact, 512, "fallback_reuse", 2},
      {"another cache type is evicted", {other_type(made(head(base, 600)))}, 600, Kind::Miss, 0, "quant_mismatch", 0},
      {"a failed copy keeps the slot", {failing(made(head(base, 600)))}, 600, Kind::Miss, 0, "deep_clone_err", 1},
      {"a failed hydrated copy keeps the slot", {failing(hydrated(head(base, 512)))}, 900, Kind::Miss, 0,
       "deep_clone_err", 1},
      {"a prompt under one block is never found", {made(head(base, 300))}, 255, Kind::Miss, 0, "no_match", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArchPromptCache<FakeEntry> family(kQwen35);
    family.ensure(8);
    for (const auto& e : c.slots) push(family, e);
    common::LogCapture logs;
    auto decision = family.decide(head(base, c.prompt_len), {}, 1);
    EXPECT_EQ(decision.kind, c.kind);
    EXPECT_EQ(decision.entry ? decision.entry->prompt.size() : 0u, c.reused_len);
    EXPECT_EQ(branch_of(logs), c.branch);
    family.with_inner_mut([&](auto& cache) { EXPECT_EQ(cache.slots().size(), c.slots_after); });
  }
}

TEST(ArchPromptCache, CacheTypeMismatchDropsTheSlotWithoutSpilling) {
  common::LogCapture logs;
  ArchPromptCache<FakeEntry> family(kQwen3);
  family.ensure(4);
  int spills = 0;
  struct Sink final : SpillSink<FakeEntry> {
    int* n;
    explicit Sink(int* n) : n(n) {}
    void spill(const Slot<FakeEntry>&) override { *n += 1; }
  };
  family.with_inner_mut([&](auto& cache) { cache.set_spill_sink(std::make_unique<Sink>(&spills)); });
  auto entry = entry_of(prompt_of(300));
  entry.quant.reset();
  push(family, entry);
  EXPECT_EQ(family.decide(prompt_of(300), {}, 1).kind, Kind::Miss);
  EXPECT_TRUE(logs.contains(common::LogLevel::Warn, "prompt cache KV quant mismatch"));
  EXPECT_EQ(branch_of(logs), "quant_mismatch");
  EXPECT_EQ(spills, 0);
  EXPECT_EQ(family.stats()->evictions, 1u);
  EXPECT_EQ(family.decide(prompt_of(300), {}, 1).kind, Kind::Miss);
  EXPECT_EQ(family.stats()->misses, 2u);
  EXPECT_EQ(family.stats()->evictions, 1u) << "the slot is gone";
}

TEST(ArchPromptCache, FailedCopyIsAMissAndKeepsTheSlot) {
  ArchPromptCache<FakeEntry> family(kQwen3);
  family.ensure(2);
  auto entry = entry_of(prompt_of(300));
  entry.fail_copies = true;
  push(family, entry);
  common::LogCapture logs;
  EXPECT_EQ(family.decide(prompt_of(300), {}, 1).kind, Kind::Miss);
  EXPECT_EQ(branch_of(logs), "deep_clone_err");
  family.with_inner_mut([](auto& cache) { EXPECT_EQ(cache.slots().size(), 1u); });
}

TEST(ArchPromptCache, SlotCountChangesKeepRecentSnapshots) {
  ArchPromptCache<FakeEntry> family(kQwen3);
  family.ensure(3);
  for (uint32_t base : {1u, 2u, 3u}) push(family, entry_of(prompt_of(300, base)));
  ASSERT_EQ(family.decide(prompt_of(300, 2), {}, 1).kind, Kind::Exact);
  family.ensure(1);
  EXPECT_EQ(family.decide(prompt_of(300, 2), {}, 1).kind, Kind::Exact);
  family.ensure(0);  // counts as 1: no change
  EXPECT_EQ(family.decide(prompt_of(300, 2), {}, 1).kind, Kind::Exact);
  family.with_inner_mut([](auto& cache) {
    EXPECT_EQ(cache.max_slots(), 1u);
    EXPECT_EQ(cache.slots().size(), 1u);
  });
}

// Hands out one entry whatever it is asked, and records the length of the prompt it was asked for.
struct OneHydrate final : SsdHydrate<FakeEntry> {
  FakeEntry entry;
  std::shared_ptr<size_t> asked;
  OneHydrate(FakeEntry e, std::shared_ptr<size_t> asked) : entry(std::move(e)), asked(std::move(asked)) {}
  Result<std::optional<FakeEntry>> hydrate(std::span<const uint32_t> tokens) override {
    *asked = tokens.size();
    return std::optional(entry);
  }
};

struct HydrateBackend final : SsdTierBackend<FakeEntry> {
  FakeEntry entry;
  std::shared_ptr<size_t> asked = std::make_shared<size_t>(0);
  std::unique_ptr<SpillSink<FakeEntry>> spawn_spiller(const AttachParams<FakeQuant>&) override { return nullptr; }
  Result<std::unique_ptr<SsdHydrate<FakeEntry>>> open_hydrator(const AttachParams<FakeQuant>&) override {
    return std::unique_ptr<SsdHydrate<FakeEntry>>(std::make_unique<OneHydrate>(entry, asked));
  }
};

// A hybrid snapshot read back from disk serves only a longer prompt, so the disk is searched for a
// prefix shorter than the prompt; the families that cut a block back search the whole prompt.
TEST(ArchPromptCache, HybridFamilySearchesTheDiskBelowThePromptsEnd) {
  const auto base = prompt_of(768);
  for (const auto& [arch, searched] : {std::pair{kQwen35, 767u}, std::pair{kQwen3, 768u}, std::pair{kGemma4, 768u}}) {
    SCOPED_TRACE(arch);
    ArchPromptCache<FakeEntry> family(arch);
    auto backend = std::make_shared<HydrateBackend>();
    backend->entry = entry_of(head(base, 512));
    backend->entry.hydrated = true;
    family.attach(AttachParams<FakeQuant>{"org/model", {}, 0, false}, backend);
    family.ensure(2);
    const auto decision = family.decide(base, {}, 1);
    EXPECT_EQ(*backend->asked, searched);
    EXPECT_EQ(decision.kind, Kind::PrefixExact);
    EXPECT_EQ(decision.length, 512u);
  }
}

TEST(ArchPromptCache, HydratedSnapshotsFollowTheFamilyRules) {
  // A block read back from disk serves the plain-attention families as a prefix: whole for a
  // longer prompt, cut back by a block for a prompt it covers (so a token is left to prefill).
  // The hybrid family's recurrent state cannot be cut back.
  struct Case {
    const char* arch;
    size_t stored_len;
    size_t prompt_len;
    Kind kind;
    size_t reused_len;
    const char* branch;
  };
  const std::vector<Case> cases = {
      {kQwen3, 256, 400, Kind::PrefixExact, 256, "prefix_exact"},
      {"Qwen2ForCausalLM", 512, 900, Kind::PrefixExact, 512, "prefix_exact"},
      {"LagunaForCausalLM", 512, 900, Kind::PrefixExact, 512, "prefix_exact"},
      {"BitNetForCausalLM", 512, 900, Kind::PrefixExact, 512, "prefix_exact"},
      {"Qwen3VLMoeForConditionalGeneration", 512, 900, Kind::PrefixExact, 512, "prefix_exact"},
      {kQwen3, 512, 512, Kind::Prefix, 256, "cut_back"},
      {kQwen3, 256, 256, Kind::Miss, 0, "non_reusable"},
      {kQwen35, 256, 400, Kind::PrefixExact, 256, "prefix_exact"},
      {kQwen35, 512, 512, Kind::Miss, 0, "non_reusable"},
      {kGemma3, 512, 900, Kind::PrefixExact, 512, "prefix_exact"},
  };
  const auto base = prompt_of(900);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.arch) + " " + std::to_string(c.stored_len) + "/" + std::to_string(c.prompt_len));
    ArchPromptCache<FakeEntry> family(c.arch);
    auto backend = std::make_shared<HydrateBackend>();
    backend->entry = entry_of(head(base, c.stored_len));
    backend->entry.hydrated = true;
    common::LogCapture logs;
    // The layout key is 0 so that the hydrated entry's hashes match the test seed.
    family.attach(AttachParams<FakeQuant>{"org/model", {}, 0, false}, backend);
    family.ensure(2);  // the store is built after the attach and gets its hooks
    const auto attached = logs.find("SSD tier attached to prompt cache");
    ASSERT_EQ(attached.size(), 1u);
    EXPECT_EQ(*attached[0].field("layout_key"), "0000000000000000");
    const auto decision = family.decide(head(base, c.prompt_len), {}, 1);
    EXPECT_EQ(decision.kind, c.kind);
    EXPECT_EQ(decision.entry ? decision.entry->prompt.size() : 0u, c.reused_len);
    EXPECT_EQ(branch_of(logs), c.branch);
    const auto stats = family.stats().value();
    EXPECT_EQ(stats.hits, c.kind == Kind::Miss ? 0u : 1u);
    EXPECT_EQ(stats.misses, c.kind == Kind::Miss ? 1u : 0u);
    EXPECT_EQ(stats.ssd_hits, 1u);
  }
}

// Snapshots of raw rows made before the SSD tier attaches do not stay: with the tier a prefill
// attends past the first block over the rows a block reads back, and no block is made of them.
TEST(ArchPromptCache, AnAttachDropsSnapshotsOfRawRows) {
  ArchPromptCache<FakeEntry> family(kQwen3);
  family.ensure(4);
  auto raw = entry_of(prompt_of(300, 1));
  raw.raw = true;
  push(family, raw);
  push(family, entry_of(prompt_of(300, 2)));
  family.attach(AttachParams<FakeQuant>{"org/model", {}, 0, false}, std::make_shared<HydrateBackend>());
  family.with_inner_mut([](auto& cache) {
    ASSERT_EQ(cache.slots().size(), 1u);
    EXPECT_FALSE(cache.slots()[0].entry.raw);
  });
}

TEST(ArchPromptCache, ImagePromptsBypassAndBytesAreKept) {
  common::LogCapture logs;
  ArchPromptCache<FakeEntry> family(kGemma4);
  family.ensure(1);
  push(family, entry_of(prompt_of(300)));
  EXPECT_EQ(family.consume(prompt_of(300), {}, 1, /*has_image=*/true).kind, Kind::Miss);
  EXPECT_TRUE(logs.contains(common::LogLevel::Debug, "prompt cache consume: Miss (image)"));
  EXPECT_EQ(family.consume(prompt_of(300), {}, 1, false).kind, Kind::Exact);
  family.store_kv_cache_bytes(4096);
  EXPECT_EQ(family.kv_cache_bytes(), 4096u);
  EXPECT_EQ(family.rules().policy, ReusePolicy::Partial);
  EXPECT_EQ(ReuseRules::for_arch("BitNetForCausalLM").policy, ReusePolicy::Partial);
  EXPECT_EQ(ReuseRules::for_arch(kGemma3).policy, ReusePolicy::Partial);
  EXPECT_EQ(ReuseRules::for_arch(kQwen35).policy, ReusePolicy::ExactOnly);
}

}  // namespace
}  // namespace tessel::models
