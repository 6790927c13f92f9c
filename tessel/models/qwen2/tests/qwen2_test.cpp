#include <gtest/gtest.h>

#include <cstring>

#include "../../qwen3/tests/logit_checks.h"
#include "../../qwen3/tests/reference_forward.h"
#include "tessel/models/prefill_chunk/prefill_chunk.h"
#include "tessel/models/qwen2/generate.h"
#include "testkit/temp_dir.h"

using namespace tessel;
using namespace tessel::models;
using testkit::ModelFolderRecipe;

namespace {

constexpr auto kCpu = mlx::Device::Cpu;
const std::vector<uint32_t> kPrompt = {7, 19, 250, 3, 3, 77, 140, 11};

using logit_checks::expect_close;
using logit_checks::host_logits;

std::vector<uint32_t> generate(const qwen2::Qwen2Text& model, size_t n) {
  GenerateArgs args;
  args.prompt = kPrompt;
  args.max_tokens = n;
  args.device = kCpu;
  std::vector<uint32_t> out;
  args.out_ids = &out;
  auto steps = qwen2::generate_greedy(model, args);
  EXPECT_TRUE(steps.ok()) << (steps.ok() ? "" : steps.error().display());
  return out;
}

}  // namespace

// Biased q, k, v projections, no q/k norms: one-shot and chunked forwards agree with the host
// reference.
TEST(Qwen2Forward, TwoLayerForwardWithBiasesMatchesReference) {
  testkit::TempDir tmp;
  ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Qwen2;
  recipe.dtype = testkit::WeightDtype::F32;
  auto folder = testkit::write_model_folder(tmp.path() / "m", recipe);
  ASSERT_NE(folder.find("model.layers.0.self_attn.q_proj.bias"), nullptr);
  auto model = qwen2::load_from_path(folder.dir);
  ASSERT_TRUE(model.ok()) << model.error().display();
  const auto& attn = model->layers[0].self_attn;
  EXPECT_TRUE(attn.q_bias && attn.k_bias && attn.v_bias);

  reference::Options opt;
  opt.qk_norm = false;
  opt.round_norms_bf16 = false;
  const auto want = reference::last_logits(folder, kPrompt, opt);
  auto one_shot = model->forward_seq_with_cache(kPrompt, nullptr, kCpu);
  ASSERT_TRUE(one_shot.ok()) << one_shot.error().display();
  expect_close(host_logits(*one_shot), want, 2e-4f);

  auto caches = create_layer_caches(model->layers.size(), kv_quant::KvQuant::Kind::None, 64, 0);
  ASSERT_TRUE(caches.ok());
  std::span<const uint32_t> all(kPrompt);
  ASSERT_TRUE(model->forward_seq_with_cache(all.subspan(0, 5), &*caches, kCpu).ok());
  auto last = model->forward_seq_with_cache(all.subspan(5, 3), &*caches, kCpu);
  ASSERT_TRUE(last.ok()) << last.error().display();
  expect_close(host_logits(*last), want, 1.5e-2f);  // bf16 keys and values in the cache
}

TEST(Qwen2Generate, VariantsLoadAndRepeatWithChunkedPrefill) {
  struct Case {
    testkit::WeightDtype dtype;
    std::optional<testkit::AffineSettings> quant;
    bool tied;
  };
  const Case cases[] = {{testkit::WeightDtype::BF16, std::nullopt, true},
                        {testkit::WeightDtype::F32, std::nullopt, false},
                        {testkit::WeightDtype::BF16, testkit::AffineSettings{4, 32}, true},
                        {testkit::WeightDtype::BF16, testkit::AffineSettings{8, 64}, false}};
  testkit::TempDir tmp;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    ModelFolderRecipe recipe;
    recipe.family = testkit::ModelFamily::Qwen2;
    recipe.dtype = c.dtype;
    recipe.quant = c.quant;
    recipe.tie_word_embeddings = c.tied;
    auto folder = testkit::write_model_folder(tmp.path() / std::to_string(n++), recipe);
    auto model = qwen2::load_from_path(folder.dir);
    ASSERT_TRUE(model.ok()) << model.error().display();
    EXPECT_EQ(model->lm_head.has_value(), !c.tied);
    const auto first = generate(*model, 5);
    EXPECT_EQ(first.size(), 5u);
    EXPECT_EQ(generate(*model, 5), first);
    prefill_chunk_override().store(3);
    EXPECT_EQ(generate(*model, 5), first);
    prefill_chunk_override().store(0);
  }
  EXPECT_GT(qwen2::last_kv_cache_bytes(), 0u);
}

TEST(Qwen2Generate, EmptyPromptIsRefused) {
  testkit::TempDir tmp;
  ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Qwen2;
  auto model = qwen2::load_from_path(testkit::write_model_folder(tmp.path() / "m", recipe).dir);
  ASSERT_TRUE(model.ok());
  GenerateArgs args;
  args.max_tokens = 2;
  args.device = kCpu;
  auto steps = qwen2::generate_greedy(*model, args);
  ASSERT_FALSE(steps.ok());
  EXPECT_EQ(steps.error().display(), "other: qwen2 generate_greedy: prefill produced no logits (empty prompt)");
}

TEST(Qwen2Loader, MissingHeadAndConfigRefusals) {
  testkit::TempDir tmp;
  ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Qwen2;
  recipe.extra_config["tie_word_embeddings"] = false;  // the folder has no lm_head tensor
  auto folder = testkit::write_model_folder(tmp.path() / "a", recipe);
  auto model = qwen2::load_from_path(folder.dir);
  ASSERT_FALSE(model.ok());
  EXPECT_EQ(model.error().display(), "loader: tensor 'model.lm_head.weight' not found in any shard");

  recipe.extra_config = {{"num_key_value_heads", 2.5}};
  folder = testkit::write_model_folder(tmp.path() / "b", recipe);
  model = qwen2::load_from_path(folder.dir);
  ASSERT_FALSE(model.ok());
  EXPECT_EQ(model.error().display(), "config: qwen2: missing num_key_value_heads");

  recipe.extra_config = {{"tie_word_embeddings", "false"}, {"head_dim", 8}};  // a string counts as true; head_dim ignored
  folder = testkit::write_model_folder(tmp.path() / "c", recipe);
  model = qwen2::load_from_path(folder.dir);
  ASSERT_TRUE(model.ok()) << model.error().display();
  EXPECT_FALSE(model->lm_head.has_value());
  EXPECT_EQ(model->config.head_dim, 16u);
}
