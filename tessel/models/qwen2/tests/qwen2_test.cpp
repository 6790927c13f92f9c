#include <gtest/gtest.h>

#include "tessel/models/qwen2/model.h"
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
  recipe.extra_config["tie_word_embeddings"] = false;  // the folder has no lm_head tensor
  auto folder = testkit::write_model_folder(tmp.path() / "a", recipe);
  auto model = qwen2::load_from_path(folder.dir);
  ASSERT_FALSE(model.ok());
  EXPECT_EQ(model.error().display(), "loader: tensor 'model.lm_head.weight' not found in any shard");

  recipe.extra_config = {{"tie_word_embeddings", "false"}, {"head_dim", 8}};  // a string counts as true; head_dim ignored
  folder = testkit::write_model_folder(tmp.path() / "c", recipe);
  model = qwen2::load_from_path(folder.dir);
  ASSERT_TRUE(model.ok()) << model.error().display();
  EXPECT_FALSE(model->lm_head.has_value());
  EXPECT_EQ(model->config.head_dim, 16u);
}
