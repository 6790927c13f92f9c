// Attaching the tier at model load: the family a configuration's name reaches, and the
// RAM-only answer for names without one, each after the namespace's maintenance.

#include "tessel/models/ssd_tier/ssd_tier.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/log.h"
#include "tessel/kv-ssd/attach.h"
#include "tessel/kv-ssd/ssd_tier.h"
#include "tessel/models/gemma4/generate.h"
#include "testkit/temp_dir.h"

namespace {

namespace kq = tessel::kv_quant;

// The tier's home and configuration are process-wide: set once, before anything reads them.
const testkit::TempDir& home() {
  static const testkit::TempDir dir("ssd-attach-home");
  static const bool installed = [] {
    ::setenv("TESSEL_HOME", dir.path().c_str(), 1);
    tessel::kv_ssd::SsdTierConfig config;
    config.per_namespace_budget_bytes = uint64_t{1} << 30;
    return tessel::kv_ssd::install_config(config);
  }();
  EXPECT_TRUE(installed);
  return dir;
}

TEST(SsdTierAttach, FamiliesByName) {
  EXPECT_EQ(tessel::models::ssd_family_of("Gemma4UnifiedForConditionalGeneration"), "Gemma4ForConditionalGeneration");
  EXPECT_EQ(tessel::models::ssd_family_of("Qwen3ForCausalLM"), "Qwen3ForCausalLM");
  EXPECT_EQ(tessel::models::ssd_family_of("qwen3forcausallm"), std::nullopt);
  EXPECT_EQ(tessel::models::ssd_family_of(""), std::nullopt);
}

TEST(SsdTierAttach, GemmaUnifiedAttachesTheGemma4Cache) {
  (void)home();
  common::LogCapture log;
  const kq::KvQuant k8v4(kq::KvQuant::Kind::K8V4);
  tessel::models::attach_at_load("Gemma4UnifiedForConditionalGeneration", "model-g", k8v4, 2, 2, 128,
                                 tessel::mlx::Device::Cpu);
  const auto attached = log.find("SSD tier attached to prompt cache");
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(*attached[0].field("arch"), "Gemma4ForConditionalGeneration");
  EXPECT_EQ(*attached[0].field("namespace"), "model-g");
  EXPECT_EQ(tessel::models::gemma4::prompt_cache().active_layout_key(),
            tessel::kv_ssd::layout_key("Gemma4UnifiedForConditionalGeneration", 2, 2, 128, k8v4));
}

TEST(SsdTierAttach, UnknownNamesAreMaintainedThenRamOnly) {
  (void)home();
  common::LogCapture log;
  tessel::models::attach_at_load("MysteryForCausalLM", "model-m", kq::KvQuant(kq::KvQuant::Kind::K8V4), 2, 2, 128,
                                 tessel::mlx::Device::Cpu);
  const auto maintained = log.find("ssd-tier startup evict-to-budget complete");
  ASSERT_EQ(maintained.size(), 1u);
  EXPECT_EQ(*maintained[0].field("namespace"), "model-m");
  EXPECT_TRUE(log.contains(common::LogLevel::Info, "SSD tier enabled but this arch has no spill/hydrate impl"));
  EXPECT_TRUE(log.find("SSD tier attached to prompt cache").empty());
}

}  // namespace
