// A model folder written by the test builder opens through the loader with every tensor's
// bytes, type and shape intact.

#include <gtest/gtest.h>

#include "tessel/loader/config.h"
#include "tessel/loader/shards.h"
#include "tessel/loader/tensors.h"
#include "testkit/model_folder.h"
#include "testkit/temp_dir.h"

namespace {

using namespace tessel::loader;

// A fatal ASSERT in a helper leaves only the helper, so after a failed lookup the remaining
// tensors go unchecked while the calling test carries on.
void expect_same_tensors(const testkit::ModelFolder& folder, const std::map<std::string, ShardHandle>& shards,
                         const std::map<std::string, std::string>& weight_map) {
  // The lookups below would not notice surplus entries in the map; comparing the sizes does.
  EXPECT_EQ(weight_map.size(), folder.tensors.size());
  for (const auto& t : folder.tensors) {
    auto mapped = view(shards, weight_map, t.name);
    ASSERT_TRUE(mapped.ok()) << mapped.error().display();
    EXPECT_EQ(dtype_name(mapped->dtype), t.dtype) << t.name;
    EXPECT_EQ(mapped->shape, t.shape) << t.name;
    // The string is built from pointer and length, so zero bytes inside the tensor data do not cut
    // the comparison short.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped->data.data()), mapped->data.size()), t.bytes) << t.name;
  }
}

TEST(RoundTrip, ShardedQuantizedFolder) {
  testkit::TempDir dir;
  testkit::ModelFolderRecipe recipe;
  recipe.shards = 3;
  recipe.quant = testkit::AffineSettings{3, 64};
  // lm_head differs from the folder-wide setting, so the checks below can tell the two apart: 3
  // bits must come back for the folder and 8 for this tensor.
  recipe.quant_overrides["lm_head"] = testkit::AffineSettings{8, 32};
  recipe.tie_word_embeddings = false;
  recipe.dtype = testkit::WeightDtype::F16;
  auto folder = testkit::write_model_folder(dir.path(), recipe);

  auto config = load_config(dir.path());
  ASSERT_TRUE(config.ok()) << config.error().display();
  EXPECT_EQ(config->architectures.front(), "Qwen3ForCausalLM");
  EXPECT_EQ(config->head_dim(), 16u);
  EXPECT_EQ(config->eos_token_ids(), std::vector<uint32_t>{319});
  // This one is fatal because the next lines dereference the optional.
  ASSERT_TRUE(config->quantization);
  EXPECT_EQ(config->quantization->bits, 3);
  EXPECT_EQ(config->quantization->mode, "affine");
  EXPECT_EQ(config->quantization->tensor_overrides->at("lm_head").bits, 8);

  auto index = load_shard_index(dir.path());
  ASSERT_TRUE(index.ok()) << index.error().display();
  auto set = ShardSet::open(dir.path(), *index);
  ASSERT_TRUE(set.ok()) << set.error().display();
  EXPECT_EQ(set->shards.size(), 3u);
  expect_same_tensors(folder, set->shards, index->weight_map);
}

TEST(RoundTrip, SingleFileDenseFolderWithMinimalConfig) {
  // Each pass builds its own temporary folder, so the BF16 pass cannot pick up files of the F32
  // pass.
  for (auto dtype : {testkit::WeightDtype::F32, testkit::WeightDtype::BF16}) {
    testkit::TempDir dir;
    testkit::ModelFolderRecipe recipe;
    recipe.family = testkit::ModelFamily::Qwen2;
    recipe.minimal_config = true;
    recipe.dtype = dtype;
    auto folder = testkit::write_model_folder(dir.path(), recipe);

    auto config = load_config(dir.path());
    ASSERT_TRUE(config.ok()) << config.error().display();
    EXPECT_FALSE(config->quantization);
    EXPECT_EQ(config->head_dim(), 16u);

    auto index = load_shard_index(dir.path());
    ASSERT_TRUE(index.ok());
    auto set = ShardSet::open(dir.path(), *index);
    ASSERT_TRUE(set.ok());
    expect_same_tensors(folder, set->shards, index->weight_map);

    // open_dir gets no index and finds the shard from the folder itself; the key it files the
    // shard under is the bare file name.
    auto scanned = ShardSet::open_dir(dir.path());
    ASSERT_TRUE(scanned.ok());
    EXPECT_EQ(scanned->shards.begin()->first, "model.safetensors");
  }
}

}  // namespace
