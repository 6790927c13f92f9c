// The Qwen3-VL vision tower on a tiny folder (depth 2, hidden 32, 2 heads, patch 4, temporal 2,
// merge 2, 16 position embeddings, deepstack [0]) against the host reference; tiled attention
// against one call; a deepstack index listed twice; the refusals of a bad grid or patch width.

#include <gtest/gtest.h>

#include "tessel/mlx/fast.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/qwen3_vl_moe/vision.h"
#include "tessel/models/test_support/logit_checks.h"
#include "testkit/temp_dir.h"

#include "fixture.h"
#include "vision_reference.h"

namespace {

using namespace tessel;
using namespace tessel::models::qwen3_vl_moe;
using logit_checks::host_floats;

constexpr auto kCpu = mlx::Device::Cpu;

// Takes the fixture's shared recipe and only switches the vision part on, so the tower keeps the
// fixture's small sizes.
testkit::ModelFolderRecipe tower_recipe() {
  testkit::ModelFolderRecipe r = qwen3_vl_fixture::recipe();
  r.qwen3_vl_moe.vision = true;
  return r;
}

// EXPECT is used instead of ASSERT because gtest's fatal checks need a void function, and this one
// returns the tower.
Qwen3VlMoeVision load(const testkit::ModelFolder& folder) {
  auto config = load_config_qwen3_vl(folder.dir);
  EXPECT_TRUE(config.ok());
  auto tower = load_vision_tower(folder.dir, config->vision);
  EXPECT_TRUE(tower.ok()) << tower.error().display();
  return std::move(tower).value();
}

// Fills patches × feat values from a sine, so the input is the same on each run and stays within
// ±0.8.
std::vector<float> pixels_for(size_t patches, size_t feat) {
  std::vector<float> out(patches * feat);
  for (size_t i = 0; i < out.size(); ++i) out[i] = std::sin(0.37f * float(i)) * 0.8f;
  return out;
}

// Joins the reference rows end to end, so they can be compared value by value with an array read
// back as one flat list.
std::vector<float> flat(const qwen3_vl_vision_reference::Rows& rows) {
  std::vector<float> out;
  for (const auto& r : rows) out.insert(out.end(), r.begin(), r.end());
  return out;
}

TEST(Qwen3VlVision, MatchesTheReference) {
  testkit::TempDir tmp;
  // Each patch-weight layout gets its own folder, and both must meet the same tolerance against
  // the reference.
  for (bool conv3d : {true, false}) {
    testkit::ModelFolderRecipe r = tower_recipe();
    r.qwen3_vl_moe.conv3d_layout = conv3d;
    const auto folder = testkit::write_model_folder(tmp.path() / (conv3d ? "conv" : "flat"), r);
    const Qwen3VlMoeVision tower = load(folder);
    EXPECT_EQ(tower.num_grid_per_side, 4u);
    // One patch holds 3 × 2 × 4 × 4 = 96 values. Height and width differ on purpose, so a mix-up
    // of the two axes would show in the result.
    const size_t gh = 4, gw = 6, feat = 3 * 2 * 4 * 4;
    const auto pixels = pixels_for(gh * gw, feat);
    auto out = tower.forward(pixels, {1, gh, gw}, kCpu);
    ASSERT_TRUE(out.ok()) << out.error().display();
    // Merging 2 × 2 patches turns the 4 × 6 grid into 2 × 3 = 6 rows.
    ASSERT_EQ(out->image_embeds.shape(), (std::vector<int32_t>{6, 64}));
    ASSERT_EQ(out->deepstack.size(), 1u);
    const auto want = qwen3_vl_vision_reference::Tower(folder).forward(pixels, gh, gw);
    logit_checks::expect_close(host_floats(out->image_embeds), flat(want[0]), 1e-3f);
    logit_checks::expect_close(host_floats(out->deepstack[0]), flat(want[1]), 1e-3f);
  }
}

TEST(Qwen3VlVision, DeepstackIndexListedTwiceContributesOnce) {
  testkit::TempDir tmp;
  testkit::ModelFolderRecipe r = tower_recipe();
  // The tower has depth 2, so 1 is its last block and 7 names no block. Each of the three entries
  // still loads a merger, yet forward must give a single deepstack output.
  r.qwen3_vl_moe.deepstack_visual_indexes = {1, 1, 7};
  const auto folder = testkit::write_model_folder(tmp.path() / "twice", r);
  const Qwen3VlMoeVision tower = load(folder);
  ASSERT_EQ(tower.deepstack_mergers.size(), 3u);
  auto out = tower.forward(pixels_for(16, 96), {1, 4, 4}, kCpu);
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(out->deepstack.size(), 1u);
}

// 3100 rows attend in tiles of 676 queries; the result is the one-call attention.
TEST(Qwen3VlVision, TiledAttentionEqualsOneCall) {
  const int32_t n = 3100, heads = 1, d = 8;
  std::vector<float> values(size_t(n) * d);
  auto make = [&](float phase) {
    for (size_t i = 0; i < values.size(); ++i) values[i] = std::sin(phase + 0.013f * float(i));
    return mlx::Array::from_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(values.data()),
                                                           values.size() * 4),
                                  {1, heads, n, d}, mlx::Dtype::F32)
        .value();
  };
  const mlx::Array q = make(0.1f), k = make(0.7f), v = make(1.3f);
  // Pins the tile size that the pair limit gives for 3100 rows. Covering them takes four tiles of
  // 676 and a last one of 396, so the short tail is tested too. If a larger limit let all rows fit
  // in one tile, the comparison below would prove nothing.
  EXPECT_EQ(std::max<int64_t>(1, kVisionAttentionPairs / n), 676);
  auto tiled = attend_tiled(q, k, v, 0.35f, kCpu);
  ASSERT_TRUE(tiled.ok()) << tiled.error().display();
  auto whole = mlx::fast_ops::scaled_dot_product_attention(q, k, v, "", nullptr, 0.35f, kCpu);
  ASSERT_TRUE(whole.ok());
  logit_checks::expect_close(host_floats(*tiled), host_floats(*whole), 1e-5f);
}

TEST(Qwen3VlVision, RefusesBadInput) {
  testkit::TempDir tmp;
  const Qwen3VlMoeVision tower = load(testkit::write_model_folder(tmp.path() / "m", tower_recipe()));
  // 15 patches of 96 values match a 5 × 3 grid, so the pixel length is right and only the merge
  // size can cause the refusal.
  auto odd = tower.forward(pixels_for(15, 96), {1, 5, 3}, kCpu);
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().display(), "model: qwen3_vl_moe vision: grid 5x3 not divisible by spatial_merge_size 2");
  // Here the grid is valid and the patch width is half of what is needed: 16 × 48 = 768 values
  // against 16 × 96 = 1536.
  auto width = tower.forward(pixels_for(16, 48), {1, 4, 4}, kCpu);
  ASSERT_FALSE(width.ok());
  EXPECT_EQ(width.error().display(), "model: qwen3_vl_moe vision: pixel_values len 768 != num_patches 16 * feat_len 96");

  // The folder on disk is the valid one written above, so the refusal comes from the config passed
  // in.
  Qwen3VlMoeVisionConfig no_heads;
  no_heads.num_heads = 0;
  EXPECT_EQ(load_vision_tower(tmp.path() / "m", no_heads).error().display(),
            "config: qwen3_vl_moe vision: num_heads must be at least 1");
}

}  // namespace
