// Qwen3-VL image preprocessing: the resize targets and token counts of generated pictures, the
// aspect guard, the untouched picture, the patch order with its temporal copies, and the
// settings file's rules.

#include <gtest/gtest.h>

#include <fstream>

#include "tessel/models/qwen3_vl_moe/image_preprocess.h"
#include "testkit/png_writer.h"
#include "testkit/temp_dir.h"

namespace {

using namespace tessel;
using namespace tessel::models::qwen3_vl_moe;

// Feeds generated PNGs to the preprocessor and checks the patch grid, the token count and the
// flattened samples, then checks how the settings file is read. The first test uses the default
// settings and looks only at sizes and refusals. The second shrinks the patches and turns
// normalization off, so that output samples can be compared directly with input bytes. The third
// writes settings files into a temporary folder and reads them back.
TEST(Qwen3VlPreprocess, GridsAndTokenCounts) {
  struct Case {
    uint32_t width, height;
    uint64_t grid_h, grid_w, tokens;
  };
  // Sides snap to multiples of 32, a 16-pixel patch times a merge of 2. For 1000 x 800 that gives
  // 992 x 800, a grid of 50 by 62, and 3100 patches / 4 = 775 tokens. The 4000 x 3000 picture is
  // shrunk to 1152 x 864.
  const Case cases[] = {
      {1000, 800, 50, 62, 775}, {10, 10, 4, 4, 4}, {4000, 3000, 54, 72, 972}, {2000, 10, 2, 50, 25},
      {640, 480, 30, 40, 300},
  };
  const Qwen3VlImageConfig config;
  for (const auto& c : cases) {
    auto out = preprocess(testkit::pattern_png(c.width, c.height), config);
    ASSERT_TRUE(out.ok()) << c.width << "x" << c.height << ": " << out.error().display();
    EXPECT_EQ(out->grid_thw, (std::array<uint64_t, 3>{1, c.grid_h, c.grid_w})) << c.width << "x" << c.height;
    EXPECT_EQ(out->num_soft_tokens, c.tokens);
    // 1536 values per patch: 3 channels * 2 frames * 16 * 16 samples.
    EXPECT_EQ(out->pixel_values.size(), c.grid_h * c.grid_w * 1536);
  }
  // One pixel wider than the 2000 x 10 case above, whose ratio of exactly 200 is still accepted.
  auto refused = preprocess(testkit::pattern_png(2001, 10), config);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "model: qwen3_vl preprocess: aspect ratio 200.1 exceeds 200");
  auto garbage = preprocess(std::vector<uint8_t>{1, 2, 3, 4}, config);
  ASSERT_FALSE(garbage.ok());
  // rfind with position 0 is a prefix test, which leaves the decoder's own detail after it open.
  EXPECT_EQ(garbage.error().display().rfind("model: qwen3_vl: image decode failed: ", 0), 0u);
}

// A picture already on the grid keeps its samples: each patch row reads them back in channel,
// frame, row, column order, merge groups of 2 × 2 patches consecutive, every frame a copy.
TEST(Qwen3VlPreprocess, PatchOrderAndTemporalCopies) {
  // Both sides of the 8 x 4 picture are multiples of 4 (patch 2 * merge 2), and a min_pixels of 1
  // prevents enlargement, so nothing is resampled. Scale 1, mean 0 and deviation 1 then leave each
  // byte's value unchanged.
  Qwen3VlImageConfig config;
  config.patch_size = 2;
  config.merge_size = 2;
  config.temporal_patch_size = 2;
  config.min_pixels = 1;
  config.rescale_factor = 1.0f;
  config.image_mean = {0.0f, 0.0f, 0.0f};
  config.image_std = {1.0f, 1.0f, 1.0f};
  const uint32_t w = 8, h = 4;
  std::vector<uint8_t> rgb(w * h * 3);
  // The 96 samples hold 0 to 95 without wrapping, so each is distinct and a misplaced one shows.
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i);
  auto out = preprocess(testkit::encode_png(w, h, 3, rgb), config);
  ASSERT_TRUE(out.ok()) << out.error().display();
  ASSERT_EQ(out->grid_thw, (std::array<uint64_t, 3>{1, 2, 4}));
  EXPECT_EQ(out->num_soft_tokens, 2u);
  const size_t row_len = 3 * 2 * 2 * 2;
  ASSERT_EQ(out->pixel_values.size(), 8 * row_len);
  // Row k: block column k / 4, then the patch at (k / 2 % 2, k % 2) inside it.
  for (size_t k = 0; k < 8; ++k) {
    // For k = 6 this gives patch row 1 and column 2, whose first pixel is 2 * 8 + 4 = 20, so its
    // first sample is rgb[60].
    const size_t patch_row = k / 2 % 2, patch_col = (k / 4) * 2 + k % 2;
    for (size_t ch = 0; ch < 3; ++ch) {
      for (size_t f = 0; f < 2; ++f) {
        for (size_t y = 0; y < 2; ++y) {
          for (size_t x = 0; x < 2; ++x) {
            // The frame index plays no part here, so both frames must hold the same source sample.
            const size_t px = (patch_row * 2 + y) * w + patch_col * 2 + x;
            const float want = static_cast<float>(rgb[px * 3 + ch]);
            EXPECT_EQ(out->pixel_values[k * row_len + ((ch * 2 + f) * 2 + y) * 2 + x], want)
                << "row " << k << " ch " << ch << " frame " << f;
          }
        }
      }
    }
  }
}

TEST(Qwen3VlPreprocess, SettingsFile) {
  testkit::TempDir tmp;
  auto write = [&](const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on disk before it
    // is read back. Each call replaces the previous file.
    std::ofstream(tmp.path() / "preprocessor_config.json") << text;
    return Qwen3VlImageConfig::from_model_dir(tmp.path());
  };
  // Must run before the first write, while the folder has no settings file; absence yields
  // defaults, not an error.
  auto absent = Qwen3VlImageConfig::from_model_dir(tmp.path());
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent->max_pixels, 1003520u);

  // The edges in size win over min_pixels and max_pixels. Bad or missing array elements keep their
  // own default, so only the first mean changes, and a negative patch size falls back to 16.
  auto sized = write(R"({"min_pixels": 10, "max_pixels": 20, "size": {"shortest_edge": 100, "longest_edge": 200},
                          "image_mean": [0.48, "x"], "image_std": 3, "patch_size": -1, "rescale_factor": 2})");
  ASSERT_TRUE(sized.ok());
  EXPECT_EQ(sized->min_pixels, 100u);
  EXPECT_EQ(sized->max_pixels, 200u);
  EXPECT_EQ(sized->image_mean, (std::array<float, 3>{0.48f, 0.5f, 0.5f}));
  EXPECT_EQ(sized->image_std, (std::array<float, 3>{0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(sized->patch_size, 16u);
  EXPECT_EQ(sized->rescale_factor, 2.0f);

  auto unsized = write(R"({"min_pixels": 10, "size": 5})");
  ASSERT_TRUE(unsized.ok());
  EXPECT_EQ(unsized->min_pixels, 10u);
  // Valid JSON whose root is not an object counts as no settings at all.
  EXPECT_EQ(write("[1, 2]")->merge_size, 2u);

  auto malformed = write("{");
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.error().display().rfind("loader: malformed preprocessor_config.json: ", 0), 0u);
  // Unlike the negative patch size above, a zero is read as a number and then refused.
  auto zero = write(R"({"merge_size": 0})");
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().display(), "config: preprocessor_config.json: merge_size must be at least 1");
}

}  // namespace
