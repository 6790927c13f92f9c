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

std::string branch_of(const common::LogCapture& logs) {
  for (const auto& e : logs.events()) {
    if (const auto* b = e.field("branch")) return *b;
  }
  return "";
}

TEST(ArchPromptCache, ExactOnlyFamilyServesOnlyIdenticalPrompts) {
  common::set_min_log_level(common::LogLevel::Debug);
  ArchPromptCache<FakeEntry> family(kQwen3);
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
  EXPECT_EQ(family.stats()->hits, 2u);
}

TEST(ArchPromptCache, TwoModelsOfOneFamilyNeverShare) {
  ArchPromptCache<FakeEntry> family(kQwen3);
  family.ensure(4);
  const auto stored = prompt_of(300);
  push(family, entry_of(stored, 100, /*model=*/model_identity_key("org/a")));
  EXPECT_EQ(family.decide(stored, {}, model_identity_key("org/b")).kind, Kind::Miss);
  EXPECT_EQ(family.decide(stored, {}, model_identity_key("org/a")).kind, Kind::Exact);
}

TEST(ArchPromptCache, Gemma4PrefixReuse) {
  struct Case {
    const char* name;
    size_t stored_len;
    size_t prompt_len;
    Kind kind;
    uint64_t length;
    size_t entry_len;
  };
  const std::vector<Case> cases = {
      {"stored prompt is a prefix", 600, 900, Kind::PrefixExact, 600, 600},
      {"two matched blocks back off by one", 700, 512, Kind::Prefix, 1, 256},
      {"one matched block leaves nothing to reuse", 700, 256, Kind::Miss, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArchPromptCache<FakeEntry> family(kGemma4);
    family.ensure(4);
    const auto base = prompt_of(1000);
    push(family, entry_of(head(base, c.stored_len)));
    auto decision = family.decide(head(base, c.prompt_len), {}, 1);
    EXPECT_EQ(decision.kind, c.kind);
    EXPECT_EQ(decision.length, c.length);
    if (decision.entry) {
      EXPECT_EQ(decision.entry->prompt.size(), c.entry_len);
    }
  }
}

TEST(ArchPromptCache, Gemma4FallsBackToAShorterReusableSlot) {
  ArchPromptCache<FakeEntry> family(kGemma4);
  family.ensure(4);
  const auto base = prompt_of(1100);
  push(family, entry_of(head(base, 600)));
  // Shares three blocks with the prompt but diverges after; its sliding window is full.
  auto diverging = entry_of(concat(head(base, 800), prompt_of(224, 50000)));
  diverging.truncatable = false;
  push(family, diverging);
  common::LogCapture logs;
  const auto decision = family.decide(base, {}, 1);
  EXPECT_EQ(decision.kind, Kind::PrefixExact);
  EXPECT_EQ(decision.length, 600u);
  const auto events = logs.find("");
  bool seen = false;
  for (const auto& e : events) {
    if (e.field("branch") && *e.field("branch") == "fallback_reuse") {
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
      {"identical prompt", {made(head(base, 600))}, 600, Kind::Exact, 600, "", 1},
      {"extension of a snapshot made here", {made(head(base, 600))}, 900, Kind::Miss, 0, "hydrated_declined_to_exact", 1},
      {"hydrated strict prefix", {hydrated(head(base, 512))}, 900, Kind::PrefixExact, 512, "", 1},
      {"hydrated prefix equal to the prompt", {hydrated(head(base, 512))}, 512, Kind::Miss, 0, "non_reusable", 1},
      {"hydrated non-prefix falls back to the longest hydrated prefix",
       {hydrated(concat(head(base, 700), prompt_of(100, 70000))), hydrated(head(base, 256)), hydrated(head(base, 512))},
       900, Kind::PrefixExact, 512, "fallback_reuse", 3},
      {"another cache type is evicted", {other_type(made(head(base, 600)))}, 600, Kind::Miss, 0, "quant_mismatch", 0},
      {"a failed copy keeps the slot", {failing(made(head(base, 600)))}, 600, Kind::Miss, 0, "deep_clone_err", 1},
      {"a failed hydrated copy keeps the slot", {failing(hydrated(head(base, 512)))}, 900, Kind::Miss, 0,
       "deep_clone_err", 1},
      {"a prompt under one block is never found", {made(head(base, 300))}, 255, Kind::Miss, 0, "", 1},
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
  EXPECT_EQ(family.stats()->misses, 1u) << "the slot is gone";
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
  // The hybrid family's recurrent state cannot be cut back; Gemma 3 serves only exact hits.
  struct Case {
    const char* arch;
    size_t stored_len;
    size_t prompt_len;
    Kind kind;
    size_t reused_len;
    const char* branch;
  };
  const std::vector<Case> cases = {
      {kQwen3, 300, 400, Kind::PrefixExact, 300, ""},
      {"Qwen2ForCausalLM", 512, 900, Kind::PrefixExact, 512, ""},
      {"LagunaForCausalLM", 512, 900, Kind::PrefixExact, 512, ""},
      {"BitNetForCausalLM", 512, 900, Kind::PrefixExact, 512, ""},
      {"Qwen3VLMoeForConditionalGeneration", 512, 900, Kind::PrefixExact, 512, ""},
      {kQwen3, 512, 512, Kind::Prefix, 256, ""},
      {kQwen3, 256, 256, Kind::Miss, 0, "non_reusable"},
      {kQwen35, 300, 400, Kind::PrefixExact, 300, ""},
      {kQwen35, 512, 512, Kind::Miss, 0, "non_reusable"},
      {"Gemma3ForConditionalGeneration", 512, 900, Kind::Miss, 0, "non_reusable"},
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
    EXPECT_EQ(stats.misses, 1u);
    EXPECT_EQ(stats.hits, 1u);
    EXPECT_EQ(stats.ssd_hits, 1u);
  }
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
  EXPECT_EQ(ReuseRules::for_arch("BitNetForCausalLM").policy, ReusePolicy::ExactOnly);
}

}  // namespace
}  // namespace tessel::models
