/*
 * Tests the load probe at three levels: canned verdicts and errors against the exact refusal texts
 * and log events, the probe installed in a server state, and the real model run on small generated
 * folders. The last test also checks that a probe leaves the prompt cache of a served model of the
 * same family intact.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "tessel/models/arch/loader.h"
#include "tessel/server/smoke_probe/smoke_probe.h"
#include "testkit/model_folder.h"
#include "testkit/slot_state.h"
#include "testkit/temp_dir.h"

namespace tessel::server {
namespace {

using models::SmokeVerdict;
using Kind = SmokeVerdict::Kind;

// Stands in for the model side with a fixed verdict, so the translation into refusals is tested
// without loading weights.
SmokeRun verdict_run(SmokeVerdict verdict) {
  return [verdict](const std::filesystem::path&) -> Result<SmokeVerdict> { return verdict; };
}

TEST(LoadProbe, VerdictsAndErrorsBecomeTheRefusalsTheServerReturns) {
  struct Case {
    const char* name;
    SmokeRun run;
    const char* refusal;  // empty: the load goes ahead
    const char* event;
  };
  const Case cases[] = {
      {"ok", verdict_run({}), "", "B5: smoke probe passed"},
      {"inconclusive", verdict_run({Kind::Inconclusive, {}, 0, 0, "only 1 step(s) generated"}), "",
       "B5: smoke probe passed"},
      {"punctuation loop", verdict_run({Kind::BrokenPunctLoop, ",", 2, 0, {}}),
       "smoke probe failed for 'tiny': broken_punct_loop (dominant=',', distinct_ids=2)",
       "B5: smoke probe FAILED — BrokenPunctLoop; refusing to serve"},
      {"nan", verdict_run({Kind::BrokenNan, {}, 0, 3, {}}), "smoke probe failed for 'tiny': broken_nan at step 3",
       "B5: smoke probe FAILED — BrokenNan; refusing to serve"},
      {"error",
       [](const std::filesystem::path&) -> Result<SmokeVerdict> {
         // The error's display adds "model: " in front of this text, which is why the expected
         // refusal has that word twice removed from the folder name.
         return common::fail(Error::model("cannot read tokenizer_config.json: No such file or directory"));
       },
       "smoke probe error for 'tiny': model: cannot read tokenizer_config.json: No such file or directory",
       "B5: running smoke probe before first load"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::LogCapture logs;
    auto probed = make_load_probe(c.run)("tiny", "/models/tiny");
    if (*c.refusal == '\0') {
      EXPECT_TRUE(probed.ok()) << probed.error();
    } else {
      ASSERT_FALSE(probed.ok());
      EXPECT_EQ(probed.error(), c.refusal);
    }
    // Each case, the failing ones included, must log its start exactly once.
    auto started = logs.find("B5: running smoke probe before first load");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(*started[0].field("model_id"), "tiny");
    EXPECT_EQ(*started[0].field("path"), "/models/tiny");
    // The error case logs no verdict event, so its row names the start event again. The last match
    // is the one checked.
    auto events = logs.find(c.event);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(*events.back().field("model_id"), "tiny");
  }

  common::LogCapture logs;
  ASSERT_TRUE(make_load_probe(verdict_run({Kind::Inconclusive, {}, 0, 0, "only 1 step(s) generated"}))("m", "/m").ok());
  EXPECT_EQ(*logs.find("B5: smoke probe passed")[0].field("verdict"),
            "Inconclusive { reason: \"only 1 step(s) generated\" }");
  auto loop = make_load_probe(verdict_run({Kind::BrokenPunctLoop, "!", 1, 0, {}}));
  ASSERT_FALSE(loop("m", "/m").ok());
  auto refused = logs.find("FAILED — BrokenPunctLoop");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].level, common::LogLevel::Error);
  EXPECT_EQ(*refused[0].field("dominant_piece"), "!");
  EXPECT_EQ(*refused[0].field("distinct_ids"), "1");
}

TEST(LoadProbe, ARefusedModelNeverReachesTheFactoryAndAPassedOneLoadsOnce) {
  testkit::SlotState s;
  s.state.smoke_probe = make_load_probe([](const std::filesystem::path& folder) -> Result<SmokeVerdict> {
    // Only folder "b" is broken, so one state shows both outcomes.
    if (folder.filename() == "b") return SmokeVerdict{Kind::BrokenNan, {}, 0, 0, {}};
    return SmokeVerdict{};
  });
  auto refused = s.state.ensure_loaded("b");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "smoke probe failed for 'b': broken_nan at step 0");
  // Zero loads proves that the probe runs ahead of the factory, not after a load that is then
  // undone.
  EXPECT_EQ(s.factory.loads_of("b"), 0u);
  EXPECT_TRUE(s.loaded_ids().empty());

  ASSERT_TRUE(s.state.ensure_loaded("a").ok());
  EXPECT_EQ(s.factory.loads_of("a"), 1u);
}

TEST(ModelSmokeRun, AFolderWithoutTokenizerConfigFailsEveryProbedLoad) {
  testkit::TempDir tmp;
  testkit::ModelFolderRecipe recipe;
  recipe.tokenizer = true;
  auto folder = testkit::write_model_folder(tmp / "tiny", recipe);
  // The tokenizer itself stays in place, so the missing config alone has to stop the run.
  std::filesystem::remove(folder.dir / "tokenizer_config.json");

  auto probe = make_load_probe(model_smoke_run(mlx::Device::Cpu, 1));
  auto probed = probe("tiny", folder.dir);
  ASSERT_FALSE(probed.ok());
  // rfind with position 0 tests for a prefix. The rest is the reason for the failed read, which is
  // left open.
  EXPECT_EQ(probed.error().rfind("smoke probe error for 'tiny': model: cannot read tokenizer_config.json: ", 0), 0u)
      << probed.error();
}

// Prompts longer than one 256-token block, so that their snapshots are kept.
std::vector<uint32_t> long_prompt(uint32_t base) {
  std::vector<uint32_t> out(300);
  // The step of 7 shares no factor with 300, so the 300 ids are all different and below 300. Base
  // 1 gives 1, 8, 15 and base 2 gives 2, 9, 16, so two prompts differ from their first token and
  // can't share a prefix.
  for (size_t i = 0; i < out.size(); ++i) out[i] = (base + static_cast<uint32_t>(i) * 7) % 300;
  return out;
}

// Reports whether this prompt was answered from a stored snapshot, judged by the log. A call that
// misses also stores one, so the first call for a prompt prepares the hit of a later one.
bool exact_hit(const models::arch::Architecture& model, const std::vector<uint32_t>& prompt, uint64_t slots) {
  common::LogCapture capture;
  models::GenerateArgs args;
  args.prompt = prompt;
  args.max_tokens = 2;
  args.device = mlx::Device::Cpu;
  args.prompt_cache_slots = slots;
  auto steps = model.generate_greedy(args, std::nullopt);
  EXPECT_TRUE(steps.ok()) << steps.error().display();
  return !capture.find("prompt cache EXACT HIT").empty();
}

TEST(ModelSmokeRun, ProbingBesideAServedModelKeepsItsPromptCache) {
  testkit::TempDir tmp;
  testkit::ModelFolderRecipe recipe;
  recipe.tokenizer = true;
  auto served_folder = testkit::write_model_folder(tmp / "served", recipe);
  // Only the seed changes, so the second folder has the same shape as the served one and falls in
  // the same family.
  recipe.seed = 2;
  auto probed_folder = testkit::write_model_folder(tmp / "probed", recipe);
  auto served = models::arch::load_model(served_folder.dir, false);
  ASSERT_TRUE(served.ok()) << served.error().display();

  // Served model and probe must use the same count, since a different one would resize the shared
  // cache.
  constexpr uint64_t kSlots = 2;
  const auto first = long_prompt(1);
  const auto second = long_prompt(2);
  // Both first runs must miss; otherwise the hits at the end would prove nothing about the probe.
  EXPECT_FALSE(exact_hit(*served, first, kSlots));
  EXPECT_FALSE(exact_hit(*served, second, kSlots));

  // Another model of the same family is probed while the server holds two snapshots. (Random
  // weights may well loop; the verdict does not matter here, only that the probe decoded.)
  common::LogCapture logs;
  auto probed = make_load_probe(model_smoke_run(mlx::Device::Cpu, kSlots))("probed", probed_folder.dir);
  // A pass or a broken verdict will do, but a "smoke probe error" won't, as the run would have
  // stopped without a verdict.
  EXPECT_TRUE(probed.ok() || probed.error().rfind("smoke probe failed for 'probed': ", 0) == 0) << probed.error();
  // Guards against an empty success: without a decode by the probe, the cache would be intact for
  // the wrong reason.
  ASSERT_EQ(logs.find("run_smoke_probe: seeded smoke prompt").size(), 1u);

  EXPECT_TRUE(exact_hit(*served, first, kSlots)) << "the probe shrank the family's prompt cache";
  // Both prompts are checked because a cache cut to one slot could still answer one of them.
  EXPECT_TRUE(exact_hit(*served, second, kSlots));
}

}  // namespace
}  // namespace tessel::server
