/*
 * Runs small fixture models through the vision tower and the unified embedder and compares the
 * soft tokens with stored float files. Both comparison tests read the config section of the
 * fixture folder, load the weights with it, encode a 16 x 24 image on the GPU and bring the result
 * back to host floats. The other checks run on the CPU: exact error texts for image sizes that do
 * not fit the grid, and rotary tables worked out by hand.
 */
#include "tessel/models/gemma4/vision/tower.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tessel/models/gemma4/vision/unified.h"
#include "testkit/all_close.h"
#include "testkit/vision_fixtures.h"

namespace tessel::models::gemma4::vision {
namespace {

// The cast to f32 comes first so that the byte count over 4 is the element count whatever type the
// array had.
std::vector<float> values_of(const mlx::Array& a) {
  const mlx::Array f = a.astype(mlx::Dtype::F32, mlx::Device::Cpu).value();
  const auto bytes = f.to_bytes().value();
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

void expect_close(const std::vector<float>& got, const std::vector<float>& want, float tolerance) {
  EXPECT_TRUE(testkit::all_close(got, want, {.absolute = tolerance, .relative = tolerance}));
}

// With 4-pixel patches pooled 2 x 2, 16 x 24 gives a 4 x 6 patch grid and 2 x 3 = 6 soft tokens;
// the unified embedder reaches the same 6 with 8-pixel patches.
Gemma4PixelValues fixture_image(const std::string& folder) {
  return Gemma4PixelValues{testkit::vision_fixture_floats(folder + "/pixels.f32"), 16, 24};
}

TEST(Gemma4VisionTower, MatchesTheNumpyReference) {
  const auto dir = testkit::vision_fixture("gemma4_tower");
  const auto section = read_vision_section(dir).value();
  ASSERT_TRUE(section.has_value());
  const Gemma4VisionConfig config = Gemma4VisionConfig::from_json(*section);
  EXPECT_EQ(config.num_key_value_heads, 2u);
  EXPECT_TRUE(config.use_clipped_linears);
  EXPECT_TRUE(config.standardize);
  EXPECT_FLOAT_EQ(config.rope_theta, 100.0f);
  auto loaded = load_vision_tower(dir, config);
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  const auto& [model, embedder] = *loaded;
  // Clip ranges belong to single projections: even with use_clipped_linears on, k_proj loads
  // without one.
  EXPECT_TRUE(model.blocks[0].self_attn.q_proj.clip.has_value());
  EXPECT_FALSE(model.blocks[0].self_attn.k_proj.clip.has_value());
  EXPECT_TRUE(model.blocks[1].mlp.down_proj.clip.has_value());
  auto out = encode_image(embedder, model, fixture_image("gemma4_tower"), mlx::Device::Gpu);
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(out->shape(), (std::vector<int32_t>{1, 6, 24}));
  expect_close(values_of(*out), testkit::vision_fixture_floats("gemma4_tower/expected.f32"), 2e-5f);
}

TEST(Gemma4VisionTower, RefusesImagesOffTheGrid) {
  const auto dir = testkit::vision_fixture("gemma4_tower");
  const auto config = Gemma4VisionConfig::from_json(*read_vision_section(dir).value());
  const auto [model, embedder] = load_vision_tower(dir, config).value();
  struct Case {
    uint64_t h, w;
    const char* message;
  };
  // Each size passes the checks that the rows above it fail, so the messages also pin the order of
  // the checks: 48 / 4 = 12 columns are whole and even, and only the 8-row table stops them.
  const Case cases[] = {
      {16, 26, "gemma4 vision: image 16x26 not divisible by patch_size 4"},
      {16, 20, "gemma4 vision: patch grid 4x5 not divisible by pooling_kernel_size 2"},
      {16, 48, "gemma4 vision: patch grid 4x12 exceeds the position table's 8 rows"},
  };
  for (const Case& c : cases) {
    Gemma4PixelValues image{std::vector<float>(3 * c.h * c.w, 0.5f), c.h, c.w};
    auto out = encode_image(embedder, model, image, mlx::Device::Cpu);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind(), Error::Kind::Model);
    EXPECT_EQ(out.error().text(), c.message);
  }
}

TEST(Gemma4VisionTower, RotaryTablesTurnColumnsThenRows) {
  // Two patches at columns 0 and 3, rows 2 and 0, with 8 values each: four for the column, then
  // four for the row. Each half holds the turns for frequencies 1 and 1/10, then the same two
  // again.
  const auto [cos, sin] = rope_tables(8, {0, 3}, {2, 0}, 100.0f).value();
  const auto c = values_of(cos), s = values_of(sin);
  ASSERT_EQ(c.size(), 16u);
  // Patch 0 sits in column 0: no turn in the first half of its row.
  for (int i = 0; i < 4; ++i) {
    EXPECT_FLOAT_EQ(c[i], 1.0f);
    EXPECT_FLOAT_EQ(s[i], 0.0f);
  }
  EXPECT_FLOAT_EQ(c[4], static_cast<float>(std::cos(2.0)));
  EXPECT_FLOAT_EQ(s[5], static_cast<float>(std::sin(2.0 / 10.0)));  // theta^(1/2) = 10
  EXPECT_FLOAT_EQ(s[7], s[5]);
  // Patch 1 starts at index 8; column 3 at the second frequency turns by 3/10, and its row 0
  // leaves index 12 unturned.
  EXPECT_FLOAT_EQ(c[8 + 1], static_cast<float>(std::cos(3.0 / 10.0)));
  EXPECT_FLOAT_EQ(c[8 + 4], 1.0f);
}

TEST(Gemma4UnifiedEmbedder, MatchesTheNumpyReference) {
  const auto dir = testkit::vision_fixture("gemma4_unified");
  EXPECT_TRUE(is_unified_arch(dir));
  EXPECT_FALSE(is_unified_arch(testkit::vision_fixture("gemma4_tower")));
  const auto config = UnifiedVisionConfig::from_json(*read_vision_section(dir).value());
  auto embedder = load_unified_vision_embedder(dir, config);
  ASSERT_TRUE(embedder.ok()) << embedder.error().display();
  auto out = embedder->forward(fixture_image("gemma4_unified"), mlx::Device::Gpu);
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(out->shape(), (std::vector<int32_t>{1, 6, 24}));
  expect_close(values_of(*out), testkit::vision_fixture_floats("gemma4_unified/expected.f32"), 2e-5f);
  // A height of 20 is a multiple of 4 but not of 8, the unit this embedder cuts by.
  Gemma4PixelValues off_grid{std::vector<float>(3 * 20 * 24, 0.0f), 20, 24};
  EXPECT_EQ(embedder->forward(off_grid, mlx::Device::Cpu).error().text(),
            "gemma4_unified vision: image 20x24 not divisible by model_patch_size 8");
}

}  // namespace
}  // namespace tessel::models::gemma4::vision
