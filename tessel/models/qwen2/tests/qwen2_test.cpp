/*
 * Writes small synthetic model folders into a temporary directory, loads them through the Qwen2
 * loader and checks what the loaded model holds. The recipe controls what lands in the folder:
 * extra config keys, quantization settings and per-tensor overrides. Loads go through real files,
 * so config parsing, tensor lookup and quantization are exercised together, and the last test also
 * runs a forward.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <variant>

#include "tessel/models/qwen2/model.h"
#include "tessel/models/test_support/logit_checks.h"
#include "testkit/model_folder.h"
#include "testkit/temp_dir.h"

using namespace tessel;
using namespace tessel::models;
using testkit::ModelFolderRecipe;

TEST(Qwen2Loader, OptionalAttentionBiases) {
  testkit::TempDir tmp;
  ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Qwen2;
  auto folder = testkit::write_model_folder(tmp.path() / "m", recipe);
  // Confirms that the written folder really carries a bias, so the expectations below test the
  // loader and not the recipe.
  ASSERT_NE(folder.find("model.layers.0.self_attn.q_proj.bias"), nullptr);
  auto model = qwen2::load_from_path(folder.dir);
  ASSERT_TRUE(model.ok()) << model.error().display();
  const auto& attn = model->layers[0].self_attn;
  EXPECT_TRUE(attn.q_bias && attn.k_bias && attn.v_bias);
}

TEST(Qwen2Loader, MissingHeadAndConfigRefusals) {
  testkit::TempDir tmp;
  ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Qwen2;
  // A JSON boolean false asks for a separate head, which this folder lacks, so the load must fail
  // with the name it looked up last.
  recipe.extra_config["tie_word_embeddings"] = false;  // the folder has no lm_head tensor
  auto folder = testkit::write_model_folder(tmp.path() / "a", recipe);
  auto model = qwen2::load_from_path(folder.dir);
  ASSERT_FALSE(model.ok());
  EXPECT_EQ(model.error().display(), "loader: tensor 'model.lm_head.weight' not found in any shard");

  recipe.extra_config = {{"tie_word_embeddings", "false"}, {"head_dim", 8}};  // a string counts as true; head_dim ignored
  folder = testkit::write_model_folder(tmp.path() / "c", recipe);
  model = qwen2::load_from_path(folder.dir);
  ASSERT_TRUE(model.ok()) << model.error().display();
  // An empty lm_head is how a tied model shows, the embedding then serving as the head.
  EXPECT_FALSE(model->lm_head.has_value());
  EXPECT_EQ(model->config.head_dim, 16u);
}

// A folder's per-tensor settings are honoured: the table and one projection at 8 bits in a 4-bit
// model decode with their own widths, and the forward runs to finite logits.
TEST(Qwen2Loader, QuantizedWeightsTakeTheirOverrides) {
  testkit::TempDir tmp;
  ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Qwen2;
  recipe.quant = testkit::AffineSettings{4, 64};
  recipe.quant_overrides["model.embed_tokens"] = testkit::AffineSettings{8, 64};
  recipe.quant_overrides["model.layers.1.mlp.down_proj"] = testkit::AffineSettings{8, 32};
  auto folder = testkit::write_model_folder(tmp.path() / "m", recipe);
  auto model = qwen2::load_from_path(folder.dir);
  ASSERT_TRUE(model.ok()) << model.error().display();
  // std::get throws if the projection was loaded dense, so these helpers also check that it is
  // quantized.
  const auto bits_of = [](const layers::Linear& l) { return std::get<layers::QuantizedMatrix>(l.kind).bits; };
  const auto group_of = [](const layers::Linear& l) { return std::get<layers::QuantizedMatrix>(l.kind).group_size; };
  EXPECT_EQ(std::get<layers::QuantizedMatrix>(model->embed_tokens.kind).bits, 8);
  EXPECT_EQ(bits_of(model->layers[0].mlp.down), 4);
  EXPECT_EQ(bits_of(model->layers[1].mlp.down), 8);
  EXPECT_EQ(group_of(model->layers[1].mlp.down), 32);
  // The sibling projection in the same layer keeps 4 bits, which shows that an override reaches
  // one tensor stem and not the whole block.
  EXPECT_EQ(bits_of(model->layers[1].mlp.up), 4);
  const std::vector<uint32_t> ids = {1, 2, 3};
  auto logits = model->forward_seq_with_cache(ids, nullptr, mlx::Device::Cpu);
  ASSERT_TRUE(logits.ok()) << logits.error().display();
  const std::vector<float> values = logit_checks::host_floats(*logits);
  // Without this check an empty result would pass the loop below unnoticed.
  ASSERT_FALSE(values.empty());
  for (float v : values) ASSERT_TRUE(std::isfinite(v));
}
