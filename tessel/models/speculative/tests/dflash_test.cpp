// The DFlash block drafter: its loader's checks and rotary settings, the block it drafts, and
// its loop's output against the verifier's own greedy decoding.

#include "tessel/models/speculative/dflash.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "head_fixtures.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/test_support/logit_checks.h"
#include "testkit/all_close.h"
#include "testkit/drafter_folders.h"
#include "testkit/temp_dir.h"

using namespace head_fixture;
using namespace tessel::models::speculative;
using logit_checks::host_floats;

namespace {

// Writes the folder the recipe describes and loads it at once. The default of 64 for the
// verifier's hidden size agrees with the recipe's own, so a plain recipe loads. The result is
// handed back unopened so that tests can read the error of a refusal.
Result<std::shared_ptr<const DFlashDrafter>> load_drafter(const std::filesystem::path& dir,
                                                          const testkit::DFlashRecipe& r,
                                                          uint64_t hidden = 64) {
  testkit::write_dflash_folder(dir, r);
  return load_dflash(dir, hidden, kCpu);
}

}  // namespace

TEST(DFlashDrafter, LoaderAcceptsAndRefuses) {
  testkit::TempDir tmp;
  using Edit = std::function<void(testkit::DFlashRecipe&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string error;  // empty: loads
    uint64_t verifier_hidden = 64;
  };
  // Two target layers of hidden size 64 ask for 2 x 64 = 128 fc columns, which is why the case
  // with 96 is refused and the message names [64, 128].
  const std::vector<Case> cases = {
      {"plain", [](auto&) {}, ""},
      // Every tensor is there, but nothing says which layers to read.
      {"no target layers",
       [](auto& r) {
         r.config = {{"dflash_config", {{"target_layer_ids", nullptr}}}};
       },
       "DFlashDrafter: config missing dflash_config.target_layer_ids"},
      {"only non-integer target layers",
       [](auto& r) {
         // None of the three entries is a non-negative integer. Once they are passed over the list
         // is empty, and an empty list gets the same error as an absent one.
         r.config = {{"dflash_config", {{"target_layer_ids", {"a", -1, 1.5}}}}};
       },
       "DFlashDrafter: config missing dflash_config.target_layer_ids"},
      // Refused before any tensor is read: the folder has no tensors at all.
      {"hidden mismatch",
       [](auto& r) {
         r.omit = {"fc.weight", "norm.weight"};
       },
       "DFlashDrafter: drafter hidden_size 64 != verifier hidden_size 32 (wrong draft model?)", 32},
      {"fc columns", [](auto& r) { r.fc_columns = 96; },
       "DFlashDrafter: fc.weight shape [64, 96] != [64, 128] (hidden_size / target_layer_ids mismatch)"},
      {"zero head size",
       [](auto& r) {
         r.config = {{"head_dim", 0}};
       },
       "DFlashDrafter: head_dim must be above 0"},
      {"zero block",
       [](auto& r) {
         r.config = {{"block_size", 0}};
       },
       "DFlashDrafter: block_size must be above 0"},
      {"missing layer tensor", [](auto& r) { r.omit = {"layers.1.self_attn.k_norm.weight"}; },
       "DFlashDrafter: tensor 'layers.1.self_attn.k_norm.weight' not found"},
  };
  // Numbers the folders, so no case can pick up files that an earlier one wrote.
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh recipe for each case keeps one edit from leaking into the next.
    testkit::DFlashRecipe r;
    c.edit(r);
    auto d = load_drafter(tmp.path() / std::to_string(i++), r, c.verifier_hidden);
    if (c.error.empty()) {
      ASSERT_TRUE(d.ok()) << d.error().display();
      EXPECT_EQ((*d)->layers.size(), 2u);
      EXPECT_EQ((*d)->target_layer_ids, (std::vector<uint32_t>{1, 3}));
      EXPECT_FALSE((*d)->yarn_freqs);
    } else {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().text(), c.error);
    }
  }
  // Entries that are not non-negative integers are passed over.
  testkit::DFlashRecipe mixed;
  // Two valid ids remain, 1 and 3 in their listed order, so the default fc width of 128 still
  // fits.
  mixed.config = {{"dflash_config", {{"target_layer_ids", {"a", 1, -2, 3}}}}};
  auto d = load_drafter(tmp.path() / "mixed", mixed);
  ASSERT_TRUE(d.ok()) << d.error().display();
  EXPECT_EQ((*d)->target_layer_ids, (std::vector<uint32_t>{1, 3}));
}

// A bare YaRN object takes factor 1, 4096 original positions and betas 32 and 1; a factor of 1
// scales nothing, so the rotation equals plain rotary over the same frequencies.
TEST(DFlashDrafter, YarnDefaultsAndRotation) {
  testkit::TempDir tmp;
  // Must exist before the load, because the loader writes the line checked below while it reads
  // the configuration.
  common::LogCapture logs;
  testkit::DFlashRecipe r;
  // Only the type is given, so the four logged values can come from nothing but the loader's
  // defaults.
  r.config = {{"rope_scaling", {{"type", "yarn"}}}};
  auto d = load_drafter(tmp.path() / "y", r);
  ASSERT_TRUE(d.ok()) << d.error().display();
  ASSERT_TRUE((*d)->yarn_freqs);
  EXPECT_FLOAT_EQ((*d)->mscale, 1.0f);
  const auto yarn = logs.find("DFlashDrafter: YARN RoPE active");
  ASSERT_EQ(yarn.size(), 1u);
  EXPECT_EQ(*yarn[0].field("factor"), "1.0");
  EXPECT_EQ(*yarn[0].field("original"), "4096.0");
  EXPECT_EQ(*yarn[0].field("beta_fast"), "32.0");
  EXPECT_EQ(*yarn[0].field("beta_slow"), "1.0");

  auto plain = load_drafter(tmp.path() / "p", testkit::DFlashRecipe{});
  ASSERT_TRUE(plain.ok());
  auto x = mlx::ops::arith::zeros({1, 4, 3, 16}, mlx::Dtype::F32, kCpu);
  ASSERT_TRUE(x.ok());
  // Rotating zeros gives zeros at any angle, which would make the comparison below pass whatever
  // the frequencies. Adding one gives every feature pair something to rotate.
  auto ones = mlx::ops::arith::add(*x, mlx::ops::arith::scalar_f32(1.0f), kCpu);
  ASSERT_TRUE(ones.ok());
  auto a = (*d)->apply_rope(*ones, 5);
  auto b = (*plain)->apply_rope(*ones, 5);
  ASSERT_TRUE(a.ok() && b.ok());
  const std::vector<float> yarn_values = host_floats(*a), plain_values = host_floats(*b);
  ASSERT_EQ(yarn_values.size(), plain_values.size());
  EXPECT_TRUE(testkit::all_close(yarn_values, plain_values, {.absolute = 1e-4f}));
}

TEST(DFlashDrafter, DraftsBlockMinusOneTokensOfTheVocabulary) {
  testkit::TempDir tmp;
  const auto verifier = load_verifier(tmp.path() / "v", verifier_recipe());
  auto d = load_drafter(tmp.path() / "d", testkit::DFlashRecipe{});
  ASSERT_TRUE(d.ok()) << d.error().display();
  // Three positions, each with the states of two target layers side by side (2 x 64 = 128). The
  // projection brings the width down to 64 and keeps the positions.
  auto captured = mlx::ops::arith::zeros({1, 3, 128}, mlx::Dtype::F32, kCpu);
  ASSERT_TRUE(captured.ok());
  auto context = (*d)->project_condition(*captured);
  ASSERT_TRUE(context.ok()) << context.error().display();
  EXPECT_EQ(context->shape(), (std::vector<int32_t>{1, 3, 64}));
  // The block size counts one more than the drafts: sizes 2, 3 and 6 return 1, 2 and 5 tokens.
  for (size_t block : {2, 3, 6}) {
    auto drafts = (*d)->draft_block(*verifier, 4, *context, block);
    ASSERT_TRUE(drafts.ok()) << drafts.error().display();
    EXPECT_EQ(drafts->size(), block - 1);
    // The verifier has 16 tokens, so a draft of 16 or more would be an id it has no row for.
    for (uint32_t t : *drafts) EXPECT_LT(t, 16u);
  }
}

// The loop's output equals the verifier's greedy decoding whatever the block limit, with some
// drafts accepted and some not; the budget and end-of-sequence ids end it exactly.
TEST(DFlashDrafter, LoopOutputEqualsPlainGreedy) {
  testkit::TempDir tmp;
  const auto verifier = load_verifier(tmp.path() / "v", verifier_recipe());
  testkit::DFlashRecipe r;
  // The drafter's own size of 8 lies between the limits 4 and 16 used below, so the loop runs with
  // a limit on either side of it.
  r.block_size = 8;
  auto d = load_drafter(tmp.path() / "d", r);
  ASSERT_TRUE(d.ok()) << d.error().display();
  const std::vector<uint32_t> expected = plain_greedy(*verifier, kPrompt, 64);
  // A reference that ended early would make the comparisons below cover fewer tokens than they
  // seem to.
  ASSERT_EQ(expected.size(), 64u);
  const Tally tally =
      expect_plain_greedy("dflash_generate_greedy: done", expected, {1, 4, 16}, [&](size_t block) {
        return dflash_generate_greedy(*verifier, **d, request(kPrompt, 64, block), kCpu);
      });
  // Both bounds matter. With nothing accepted the run would not show that drafts are committed
  // correctly, and with everything accepted it would not show that a rejected tail is dropped.
  EXPECT_GT(tally.accepted, 0u);
  EXPECT_LT(tally.accepted, tally.drafted);

  // With a block limit of 4, budgets 1 and 2 end inside a single block and 7 is no multiple of it,
  // so a loop that finished its block regardless would return too many tokens. Budget 0 must give
  // an empty list.
  for (size_t budget : {0, 1, 2, 7}) {
    auto steps = dflash_generate_greedy(*verifier, **d, request(kPrompt, budget, 4), kCpu);
    ASSERT_TRUE(steps.ok()) << steps.error().display();
    EXPECT_EQ(ids_of(*steps), std::vector<uint32_t>(expected.begin(), expected.begin() + budget));
  }
  // The first token of the greedy answer serves as the end-of-sequence id, so decoding has to stop
  // as early as it can.
  const uint32_t eos[1] = {expected.at(0)};
  // Opened after the runs above, so that their log lines are not among those searched below.
  common::LogCapture logs;
  DrafterRequest stop = request(kPrompt, 12, 4);
  stop.base.eos_ids = eos;
  auto stopped = dflash_generate_greedy(*verifier, **d, stop, kCpu);
  ASSERT_TRUE(stopped.ok());
  // The end-of-sequence token itself is part of the output. The missing "starting" line then shows
  // that the call returned before its drafting loop was announced.
  EXPECT_EQ(ids_of(*stopped), std::vector<uint32_t>{eos[0]});
  EXPECT_TRUE(logs.find("dflash_generate_greedy: starting").empty());

  // A Gemma 4 model is a valid verifier folder but not the hybrid this loop needs, so the call
  // must return an error instead of decoding.
  auto gemma = load_verifier(tmp.path() / "g", [] {
    testkit::ModelFolderRecipe g;
    g.family = testkit::ModelFamily::Gemma4;
    g.dtype = testkit::WeightDtype::F32;
    return g;
  }());
  auto refused = dflash_generate_greedy(*gemma, **d, request(kPrompt, 4, 4), kCpu);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(
      refused.error().text(),
      "dflash_generate_greedy: DFlash verifier must be the Qwen3.5/3.6-MoE hybrid (needs GDN lin_caches)");
}
