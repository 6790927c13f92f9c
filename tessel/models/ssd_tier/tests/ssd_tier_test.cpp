// Attaching the tier at model load: the family a configuration's name reaches, and the
// RAM-only answer for names without one, each after the namespace's maintenance; the model's
// figures handed over at attach reach the hydrator.

#include "tessel/models/ssd_tier/ssd_tier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "block_test_util.h"
#include "common/log.h"
#include "tessel/core/paths.h"
#include "tessel/kv-ssd/attach.h"
#include "tessel/kv-ssd/hydrate.h"
#include "tessel/kv-ssd/ssd_tier.h"
#include "tessel/models/gemma4/generate.h"
#include "tessel/models/prefix_index/block_hashes.h"
#include "tessel/models/qwen3/generate.h"
#include "tier_home.h"

namespace {

namespace kq = tessel::kv_quant;
using tessel::models::family::Family;

// The lookup matches whole names, case included: the lower-case spelling of a name it knows gives
// nullopt, as does the empty string. A configuration's name may also map to a different family
// name, as the Unified one does.
TEST(SsdTierAttach, FamiliesByName) {
  EXPECT_EQ(tessel::models::ssd_family_of("Gemma4UnifiedForConditionalGeneration"), "Gemma4ForConditionalGeneration");
  EXPECT_EQ(tessel::models::ssd_family_of("Qwen3ForCausalLM"), "Qwen3ForCausalLM");
  EXPECT_EQ(tessel::models::ssd_family_of("qwen3forcausallm"), std::nullopt);
  EXPECT_EQ(tessel::models::ssd_family_of(""), std::nullopt);
}

TEST(SsdTierAttach, GemmaUnifiedAttachesTheGemma4Cache) {
  (void)ssdtest::tier_home();
  // The capture has to exist before the attach, since the attach's own log lines are what the test
  // reads.
  common::LogCapture log;
  const kq::KvQuant k8v4(kq::KvQuant::Kind::K8V4);
  tessel::models::attach_at_load("Gemma4UnifiedForConditionalGeneration", "model-g", k8v4, 2, 2, 128,
                                 tessel::mlx::Device::Cpu);
  const auto attached = log.find("SSD tier attached to prompt cache");
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(*attached[0].field("arch"), "Gemma4ForConditionalGeneration");
  EXPECT_EQ(*attached[0].field("namespace"), "model-g");
  // The layout key is taken over the name the configuration gave, not the family name it was
  // mapped to, so the expected key is built from the Unified name although the log reports the
  // Gemma4 one.
  EXPECT_EQ(tessel::models::prompt_cache(Family::Gemma4).active_layout_key(),
            tessel::kv_ssd::layout_key("Gemma4UnifiedForConditionalGeneration", 2, 2, 128, k8v4));
}

TEST(SsdTierAttach, UnknownNamesAreMaintainedThenRamOnly) {
  (void)ssdtest::tier_home();
  common::LogCapture log;
  tessel::models::attach_at_load("MysteryForCausalLM", "model-m", kq::KvQuant(kq::KvQuant::Kind::K8V4), 2, 2, 128,
                                 tessel::mlx::Device::Cpu);
  // Maintenance runs once on the namespace even though no family takes the name, so the disk
  // budget is applied there too.
  const auto maintained = log.find("ssd-tier startup evict-to-budget complete");
  ASSERT_EQ(maintained.size(), 1u);
  EXPECT_EQ(*maintained[0].field("namespace"), "model-m");
  EXPECT_TRUE(log.contains(common::LogLevel::Info, "SSD tier enabled but this arch has no spill/hydrate impl"));
  EXPECT_TRUE(log.find("SSD tier attached to prompt cache").empty());
}

// A block of one layer [1, 2, T, 128], written under the layout of a one-layer, two-head model
// named `id` and hydrated through the Qwen3 prompt cache attached with the given figures.
TEST(SsdTierAttach, HydrationChecksTheAttachedModelsFigures) {
  (void)ssdtest::tier_home();
  // `served` decides all three expectations at the end of the loop: a served block is logged and
  // its file stays, a refused one is warned about and its file is gone.
  struct Case {
    const char* name;
    uint64_t layers, kv_heads, head_dim, max_context;
    bool served;
  };
  // The block stays the same in every case: one layer, two KV heads of 128. Each row after the
  // first changes one figure of the fitting model, so a refusal can only come from that figure.
  const Case cases[] = {
      {"fits", 1, 2, 128, 4096, true},
      {"more layers than the block", 2, 2, 128, 4096, false},
      {"other KV heads", 1, 8, 128, 4096, false},
      {"other head size", 1, 2, 64, 4096, false},
      {"a context shorter than the block", 1, 2, 128, 512, false},
  };
  const kq::KvQuant quant(kq::KvQuant::Kind::None);
  std::vector<uint32_t> prompt(600);
  for (size_t t = 0; t < prompt.size(); ++t) prompt[t] = static_cast<uint32_t>(t * 7 % 300);
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "figures-" + std::to_string(i++);
    // `i` has already been incremented here, so the first case pairs "figures-0" with identity
    // 1001. A namespace of its own keeps a case from finding the block of an earlier one.
    const uint64_t identity = 1000 + i;
    tessel::models::attach_at_load("Qwen3ForCausalLM", id, quant, c.layers, c.kv_heads, c.head_dim, tessel::mlx::Device::Cpu,
                           {identity, c.max_context});
    // The key comes from the case's figures, not the block's. The lookup therefore finds the block
    // even when the figures disagree, and the refusal comes from checking its contents rather than
    // from a missing row.
    const uint64_t layout = tessel::kv_ssd::layout_key("Qwen3ForCausalLM", c.layers, c.kv_heads, c.head_dim, quant);
    const auto hashes = tessel::models::chained_block_hashes_seeded(prompt, tessel::kv_ssd::block_hash_seed(quant, layout));
    std::vector<kq::KvCache> caches;
    caches.push_back(blocktest::prefilled(quant, 600, tessel::mlx::Device::Cpu, 3));
    // 600 tokens hold two whole blocks of 256, so hashes[1] stands for the first 512 tokens, the
    // longest prefix the lookup can ask for.
    const std::filesystem::path file = blocktest::record_block(id, hashes[1], layout, quant, caches);

    auto& family = tessel::models::prompt_cache(Family::Qwen3);
    family.ensure(1);
    common::LogCapture log;
    (void)family.decide(prompt, tessel::models::KvQuantKey{quant}, identity);
    EXPECT_EQ(log.contains(common::LogLevel::Info, "ssd-hydrate: RAM miss served from SSD tier"), c.served);
    EXPECT_EQ(log.contains(common::LogLevel::Warn, "ssd-hydrate: corrupt block"), !c.served);
    EXPECT_EQ(std::filesystem::exists(file), c.served);
  }
}

// An index.db that is not a database is nobody's to replace: maintenance and hydration give up
// on it, the spill thread stops, and the prompt cache still answers from RAM and prefill.
TEST(SsdTierAttach, AnIndexThatIsNotADatabaseLeavesTheCacheRamOnly) {
  (void)ssdtest::tier_home();
  const std::string ns = "not-a-database";
  const std::filesystem::path db = tessel::paths::kv_cache_dir(ns) / "index.db";
  const std::string garbage(8192, 'x');
  // The file must be in place before the attach, which is the first to open the index.
  std::ofstream(db, std::ios::binary) << garbage;
  auto& family = tessel::models::prompt_cache(Family::Qwen3);
  family.ensure(1);
  common::LogCapture log;
  const kq::KvQuant quant(kq::KvQuant::Kind::None);
  tessel::models::attach_at_load("Qwen3ForCausalLM", ns, quant, 1, 2, 128, tessel::mlx::Device::Cpu, {77, 4096});
  EXPECT_TRUE(log.contains(common::LogLevel::Warn, "ssd-tier startup index open failed; skipping maintenance"));
  EXPECT_TRUE(log.contains(common::LogLevel::Warn, "SSD hydrator open failed; spill-only for this run"));
  std::vector<uint32_t> prompt(600, 5);
  EXPECT_EQ(family.decide(prompt, tessel::models::KvQuantKey{quant}, 77).kind,
            tessel::models::Consumed<tessel::models::TextCacheEntry>::Kind::Miss);
  // The spill thread opens the index on its own time, unlike the two warnings above, which are
  // there once the attach returns. The wait ends at the warning or after 6000 steps of 10 ms,
  // about a minute, and the check after it fails if the warning never came.
  for (int i = 0; i < 6000 && !log.contains(common::LogLevel::Warn, "kv-spill: index open failed, spill disabled"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(log.contains(common::LogLevel::Warn, "kv-spill: index open failed, spill disabled"));
  // Comparing the bytes shows that none of the three openers rebuilt or truncated the file.
  std::ifstream in(db, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
}

}  // namespace
