#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/log.h"
#include "tessel/models/arch/loader.h"
#include "tessel/models/test_support/allow_only.h"
#include "testkit/model_folder.h"
#include "testkit/temp_dir.h"

using namespace tessel;
using namespace tessel::models;
using namespace tessel::models::arch;

namespace {

// Longer than one 256-token block: shorter prompts are never cached.
std::vector<uint32_t> prompt_of(uint32_t base) {
  std::vector<uint32_t> out(300);
  for (size_t i = 0; i < out.size(); ++i) out[i] = (base + static_cast<uint32_t>(i) * 7) % 300;
  return out;
}

Architecture load(const testkit::TempDir& tmp, testkit::ModelFamily family, uint64_t seed) {
  testkit::ModelFolderRecipe recipe;
  recipe.family = family;
  recipe.seed = seed;
  const auto dir = tmp.path() / (std::to_string(static_cast<int>(family)) + "-" + std::to_string(seed));
  testkit::write_model_folder(dir, recipe);
  auto model = load_model(dir, false);
  EXPECT_TRUE(model.ok()) << model.error().display();
  return std::move(model).value();
}

struct GenRun {
  std::vector<uint32_t> ids;
  std::vector<ProbeStep> steps;
  bool hit = false;
};

GenRun generate(const Architecture& model, const std::vector<uint32_t>& prompt, uint64_t slots,
                uint32_t top_logprobs = 0, std::optional<kv_quant::KvQuant> kv = std::nullopt,
                ConstraintEngine* constraint = nullptr) {
  common::LogCapture capture;
  GenerateArgs args;
  args.constraint = constraint;
  args.prompt = prompt;
  args.max_tokens = 6;
  args.device = mlx::Device::Cpu;
  args.prompt_cache_slots = slots;
  models::SamplingParams sampling;
  sampling.top_logprobs = top_logprobs;
  args.sampling = &sampling;
  GenRun run;
  args.out_ids = &run.ids;
  auto steps = model.generate_greedy(args, kv);
  EXPECT_TRUE(steps.ok()) << steps.error().display();
  if (steps.ok()) run.steps = std::move(steps).value();
  run.hit = !capture.find("prompt cache EXACT HIT").empty();
  return run;
}

class PromptCacheFamilies : public ::testing::TestWithParam<testkit::ModelFamily> {};

}  // namespace

// A hit replays the stored first token and decodes on a copy of the snapshot: the same tokens as
// a cold run. A slot limit of 0 counts as 1, and a new limit resizes the cache keeping its
// most recent snapshots, so neither throws the warm entry away.
TEST_P(PromptCacheFamilies, ExactHitMatchesColdRunAcrossSlotLimitChanges) {
  testkit::TempDir tmp;
  const Architecture model = load(tmp, GetParam(), 1);
  const auto prompt = prompt_of(3);
  const GenRun cold = generate(model, prompt, 0, 3);
  EXPECT_FALSE(cold.hit);
  EXPECT_TRUE(generate(model, prompt, 0).hit) << "slot limit 0 holds one snapshot";

  const GenRun warm = generate(model, prompt, 2, 3);
  ASSERT_TRUE(warm.hit);
  EXPECT_EQ(warm.ids, cold.ids);
  ASSERT_EQ(warm.steps.size(), cold.steps.size());
  EXPECT_EQ(warm.steps[0].piece, cold.steps[0].piece);
  EXPECT_EQ(warm.steps[0].max_abs_logit, 0.0f);
  // Every family's snapshot keeps the first token's log-probabilities.
  ASSERT_TRUE(warm.steps[0].logprobs.has_value());
  EXPECT_EQ(warm.steps[0].logprobs->top.size(), 3u) << "the stored 20 alternatives cut to the request";
  EXPECT_GT(model.kv_cache_bytes(), 0u);
  // A hit leaves the stored slot as it was: it serves again.
  EXPECT_EQ(generate(model, prompt, 2).ids, cold.ids);
}

// Snapshots are keyed by the model: a second model of the family with the same prompt never
// takes the first one's KV or first token. The counters and resident bytes follow the slots.
// The family's cache lives for the whole process, so what earlier tests left in it is measured
// first and the test counts what it adds; a large slot limit keeps those snapshots from being
// evicted meanwhile.
TEST_P(PromptCacheFamilies, ModelsNeverShareSnapshotsAndStatsCount) {
  testkit::TempDir tmp;
  const Architecture a = load(tmp, GetParam(), 11);
  const Architecture b = load(tmp, GetParam(), 12);
  const auto prompt = prompt_of(5);
  constexpr uint64_t kSlots = 64;
  generate(a, prompt_of(77), kSlots);
  const auto before = a.cache_stats();
  ASSERT_TRUE(before.has_value());

  const GenRun a_cold = generate(a, prompt, kSlots);
  const auto after_a = a.cache_stats();
  ASSERT_TRUE(after_a.has_value());
  EXPECT_EQ(after_a->misses - before->misses, 1u);
  EXPECT_EQ(after_a->hits - before->hits, 0u);
  const uint64_t a_bytes = after_a->bytes - before->bytes;
  EXPECT_GT(a_bytes, 0u);

  const GenRun b_cold = generate(b, prompt, kSlots);
  EXPECT_FALSE(b_cold.hit) << "the other model's snapshot must not serve";
  const GenRun b_warm = generate(b, prompt, kSlots);
  EXPECT_TRUE(b_warm.hit);
  EXPECT_EQ(b_warm.ids, b_cold.ids);

  const auto stats = b.cache_stats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->evictions, before->evictions);
  EXPECT_EQ(stats->misses - before->misses, 2u);
  EXPECT_EQ(stats->hits - before->hits, 1u);
  EXPECT_EQ(stats->bytes - before->bytes, 2 * a_bytes) << "two snapshots of equal shape";
}

// One slot: a second prompt evicts the first, which then misses. The first run also evicts what
// earlier tests left, so the evictions are counted from after it.
TEST_P(PromptCacheFamilies, SlotLimitEvictsLeastRecentlyUsed) {
  testkit::TempDir tmp;
  const Architecture model = load(tmp, GetParam(), 21);
  const auto p1 = prompt_of(8);
  const auto p2 = prompt_of(9);
  generate(model, p1, 1);
  const auto before = model.cache_stats();
  ASSERT_TRUE(before.has_value());
  EXPECT_TRUE(generate(model, p1, 1).hit);
  generate(model, p2, 1);
  EXPECT_FALSE(generate(model, p1, 1).hit);
  const auto stats = model.cache_stats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->evictions - before->evictions, 2u);
}

// The cache type is part of the snapshot's key: a run under another type never takes the
// snapshot, and each type's snapshot serves its own runs.
TEST_P(PromptCacheFamilies, CacheTypeKeysSnapshots) {
  testkit::TempDir tmp;
  const Architecture model = load(tmp, GetParam(), 31);
  const auto prompt = prompt_of(4);
  const kv_quant::KvQuant plain(kv_quant::KvQuant::Kind::None);
  const GenRun k8 = generate(model, prompt, 5);
  EXPECT_FALSE(generate(model, prompt, 5, 0, plain).hit);
  EXPECT_TRUE(generate(model, prompt, 5, 0, plain).hit);
  const GenRun again = generate(model, prompt, 5);
  EXPECT_TRUE(again.hit);
  EXPECT_EQ(again.ids, k8.ids);
}

// A decoding constraint judges the first token itself: a stored first token it may forbid is
// never replayed to it, and what it chose is never replayed to others.
TEST_P(PromptCacheFamilies, AConstraintNeverTakesAStoredFirstToken) {
  testkit::TempDir tmp;
  const Architecture model = load(tmp, GetParam(), 41);
  const auto prompt = prompt_of(6);
  const GenRun cold = generate(model, prompt, 3);
  ASSERT_FALSE(cold.ids.empty());
  std::set<uint32_t> allowed = {20, 21, 22};
  allowed.erase(cold.ids[0]);
  test_support::AllowOnly constraint(allowed);
  const GenRun constrained = generate(model, prompt, 3, 0, std::nullopt, &constraint);
  EXPECT_FALSE(constrained.hit);
  ASSERT_FALSE(constrained.ids.empty());
  EXPECT_TRUE(allowed.count(constrained.ids[0])) << constrained.ids[0];
  const GenRun plain = generate(model, prompt, 3);
  EXPECT_TRUE(plain.hit);
  EXPECT_EQ(plain.ids, cold.ids);
}

INSTANTIATE_TEST_SUITE_P(Families, PromptCacheFamilies,
                         ::testing::Values(testkit::ModelFamily::Qwen3, testkit::ModelFamily::Qwen2,
                                           testkit::ModelFamily::Gemma3, testkit::ModelFamily::Gemma4,
                                           testkit::ModelFamily::BitNet, testkit::ModelFamily::Laguna,
                                           testkit::ModelFamily::Qwen3_5Moe, testkit::ModelFamily::Qwen3VlMoe),
                         [](const auto& info) {
                           return std::string(tessel::models::family::row(info.param).word);
                         });
