#include <gtest/gtest.h>

#include "tessel/models/layers/fused.h"
#include "tessel/models/qwen3/kernels.h"
#include "tessel/models/qwen3/loader.h"
#include "tessel/models/test_support/decoder_reference.h"
#include "tessel/models/test_support/logit_checks.h"
#include "testkit/temp_dir.h"

using namespace tessel;
using namespace tessel::models;
using testkit::ModelFolderRecipe;

namespace {

constexpr auto kCpu = mlx::Device::Cpu;

using logit_checks::expect_close;
using logit_checks::host_floats;

const std::vector<uint32_t> kPrompt = {5, 17, 300, 42, 42, 9, 128};

}  // namespace

TEST(Qwen3Forward, YarnScalingMatchesReference) {
  testkit::TempDir tmp;
  ModelFolderRecipe recipe;
  recipe.dtype = testkit::WeightDtype::F32;
  recipe.extra_config["rope_scaling"] = {{"rope_type", "yarn"}, {"factor", 4.0}, {"original_max_position_embeddings", 1024}};
  auto folder = testkit::write_model_folder(tmp.path() / "m", recipe);
  auto model = qwen3::load_from_path(folder.dir);
  ASSERT_TRUE(model.ok()) << model.error().display();
  const auto& attn = model->layers[0].self_attn;
  ASSERT_TRUE(attn.yarn_freqs && attn.yarn_mscale);
  EXPECT_EQ(attn.yarn_freqs.get(), model->layers[1].self_attn.yarn_freqs.get());

  rope::YarnConfig yarn;
  yarn.factor = 4.0f;
  yarn.original_max_position_embeddings = 1024.0f;
  const auto table = rope::compute_yarn_periods(16, yarn, 1000000.0f);
  reference::Options opt;
  opt.periods.assign(table.periods.begin(), table.periods.end());
  opt.mscale = reference::bf16_round(table.mscale);
  auto got = model->forward_seq_with_cache(kPrompt, nullptr, kCpu);
  ASSERT_TRUE(got.ok()) << got.error().display();
  expect_close(host_floats(*got), reference::last_logits(folder, kPrompt, opt), 2e-3f);

  // A caller's extension request is ignored when config.json describes YaRN, and a factor of
  // 1 leaves rotary scaling off.
  recipe.extra_config = nlohmann::ordered_json::object();
  auto plain = testkit::write_model_folder(tmp.path() / "p", recipe);
  auto off = qwen3::load_from_path(plain.dir, qwen3::YarnOverride{1.0f, 0.0f});
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off->layers[0].self_attn.yarn_freqs);
  auto on = qwen3::load_from_path(plain.dir, qwen3::YarnOverride{2.0f, 0.0f});
  ASSERT_TRUE(on.ok());
  EXPECT_TRUE(on->layers[0].self_attn.yarn_freqs);
}

TEST(Qwen3Loader, OverridesAreHonouredAndBlockFusion) {
  testkit::TempDir tmp;
  ModelFolderRecipe recipe;
  recipe.quant = testkit::AffineSettings{4, 32};
  recipe.quant_overrides["model.layers.0.self_attn.v_proj"] = testkit::AffineSettings{8, 32};
  auto folder = testkit::write_model_folder(tmp.path() / "m", recipe);
  auto model = qwen3::load_from_path(folder.dir);
  ASSERT_TRUE(model.ok()) << model.error().display();
  const auto& v = std::get<layers::QuantizedMatrix>(model->layers[0].self_attn.v_proj.kind);
  EXPECT_EQ(v.bits, 8);
  EXPECT_FALSE(model->layers[0].self_attn.fused.has_value());
  EXPECT_TRUE(model->layers[1].self_attn.fused.has_value());
  EXPECT_TRUE(model->forward_seq_with_cache(kPrompt, nullptr, kCpu).ok());

  auto dense = qwen3::load_from_path(testkit::write_model_folder(tmp.path() / "dense", ModelFolderRecipe{}).dir);
  ASSERT_TRUE(dense.ok());
  EXPECT_FALSE(dense->layers[0].self_attn.fused.has_value());
}

TEST(Qwen3Loader, MinimalConfigurationTakesTheDefaults) {
  testkit::TempDir tmp;
  ModelFolderRecipe recipe;
  recipe.minimal_config = true;
  auto folder = testkit::write_model_folder(tmp.path() / "min", recipe);
  auto model = qwen3::load_from_path(folder.dir);
  ASSERT_TRUE(model.ok()) << model.error().display();
  EXPECT_EQ(model->config.rms_norm_eps, 1e-6f);
  EXPECT_EQ(model->config.rope_theta, 1000000.0f);
  EXPECT_TRUE(model->config.tie_word_embeddings);
  EXPECT_EQ(model->config.head_dim, 16u);
}

// Models of the same element type, device and epsilon share one compiled closure per block.
TEST(Qwen3Kernels, ClosuresAreSharedPerKey) {
  testkit::TempDir tmp;
  auto folder = testkit::write_model_folder(tmp.path() / "m", ModelFolderRecipe{});
  auto a = qwen3::load_from_path(folder.dir);
  auto b = qwen3::load_from_path(folder.dir);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a->forward_seq_with_cache(kPrompt, nullptr, kCpu).ok());
  const size_t swiglu = qwen3::swiglu_cache_size(), qk = layers::qk_norm_cache_size();
  ASSERT_TRUE(b->forward_seq_with_cache(kPrompt, nullptr, kCpu).ok());
  EXPECT_EQ(qwen3::swiglu_cache_size(), swiglu);
  EXPECT_EQ(layers::qk_norm_cache_size(), qk);
  for (auto& layer : b->layers) layer.self_attn.q_norm.eps = layer.self_attn.k_norm.eps = 1e-5f;
  ASSERT_TRUE(b->forward_seq_with_cache(kPrompt, nullptr, kCpu).ok());
  EXPECT_EQ(layers::qk_norm_cache_size(), qk + 1);
}
