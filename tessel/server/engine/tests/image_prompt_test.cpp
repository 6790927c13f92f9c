// The shared pieces of image prompts: the Gemma 4 soft-token budget, which image references the
// engine reads, the placeholder splice, and the Qwen3-VL vision encoding's errors.

#include <gtest/gtest.h>

#include <fstream>

#include "common/base64.h"
#include "common/log.h"
#include "media_fixtures.h"
#include "tessel/models/qwen3_vl_moe/config.h"
#include "tessel/server/engine/image_prompt.h"
#include "tessel/server/image_io/image_io.h"
#include "testkit/temp_dir.h"

namespace tessel::server::engine {
namespace {

using namespace testing;

TEST(ImagePrompt, TheGemma4BudgetIsClampedAndLogged) {
  models::gemma4::Gemma4ImageProcessor processor;
  processor.max_soft_tokens = 280;
  {
    common::LogCapture logs;
    // With no override the configured 280 stays and nothing is logged.
    EXPECT_EQ(resolve_gemma4_processor(processor, std::nullopt).max_soft_tokens, 280u);
    EXPECT_TRUE(logs.find("image_max_tokens").empty());
  }
  // The result is held between 1 and 1120: 0 rises to 1, 5000 falls to 1120, and 256 passes
  // unchanged. The event is logged even for 256, where nothing was clamped.
  for (const auto& [requested, effective] : std::vector<std::pair<size_t, uint64_t>>{{0, 1}, {5000, 1120}, {256, 256}}) {
    // A new capture for each pass keeps the count of one event below true for that request alone.
    common::LogCapture logs;
    EXPECT_EQ(resolve_gemma4_processor(processor, requested).max_soft_tokens, effective);
    const auto events = logs.find("image_max_tokens override active (clamped to model safe bound)");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(*events[0].field("requested_max_tokens"), std::to_string(requested));
    EXPECT_EQ(*events[0].field("effective_max_soft_tokens"), std::to_string(effective));
    // The event reports the processor's value from before the override.
    EXPECT_EQ(*events[0].field("config_default"), "280");
  }
}

TEST(ImagePrompt, OnlyTheRequestsOwnBytesAreRead) {
  testkit::TempDir dir("tessel-engine-image");
  const auto png = testkit::pattern_png(4, 4);
  const std::string payload = common::base64_encode(std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  // The temporary stream closes at the end of this statement, so the picture is complete on disk
  // before the cases run. Since it is a valid PNG, the refusal of its path can't be put down to a
  // missing or broken file.
  std::ofstream(dir / "picture.png", std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                             static_cast<std::streamsize>(png.size()));
  struct Case {
    std::string reference;
    const char* refusal;  // part of the error, or null for a reference that loads
  };
  // Base64 loads with or without the data: header. Paths are refused whether absolute or relative,
  // and web addresses under both http and https. The @@@ case is a data URI whose payload lies
  // outside the base64 alphabet, so it gets past the reference check and fails in decoding.
  const std::vector<Case> cases = {
      {"data:image/png;base64," + payload, nullptr},
      {payload, nullptr},
      {(dir / "picture.png").string(), "file paths are not read"},
      {"./picture.png", "file paths are not read"},
      {"http://127.0.0.1:9/picture.png", "web addresses are not fetched"},
      {"https://example.invalid/picture.png", "web addresses are not fetched"},
      {"data:image/png;base64,@@@", "image load failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    auto loaded = tessel_server_load_image(c.reference);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(loaded.ok()) << loaded.error().display();
      // The loader returns the encoded PNG bytes as they were sent, not decoded pixels.
      EXPECT_EQ(*loaded, png);
      EXPECT_FALSE(image_io::client_reference_refusal(c.reference).has_value());
      continue;
    }
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().kind(), Error::Kind::InvalidInput);
    // The shared prefix must open text(), while the particular reason is looked for anywhere in
    // display().
    EXPECT_EQ(std::string(loaded.error().text()).rfind("image load failed: ", 0), 0u) << loaded.error().text();
    EXPECT_NE(loaded.error().display().find(c.refusal), std::string::npos) << loaded.error().display();
  }
}

TEST(ImagePrompt, BlocksGoAfterTheLastMarkerElseAfterTheFirstToken) {
  const std::vector<uint32_t> marker = {105, 2364, 107};
  // Two blocks of different lengths show that they are inserted back to back, in order, with
  // nothing between them.
  const std::vector<std::vector<uint32_t>> two = {{1, 9, 3}, {4, 5}};
  struct Case {
    const char* name;
    std::vector<uint32_t> prompt, anchor, expected;
  };
  // In the first case the last marker fills positions 5 to 7, so the five block tokens go in at
  // position 8, ahead of the final 7. Without a match they go in at position 1, or at 0 when the
  // prompt is empty. An empty anchor counts as no match, not as a match at the end.
  const std::vector<Case> cases = {
      {"after the second marker", {2, 105, 2364, 107, 9, 105, 2364, 107, 7}, marker,
       {2, 105, 2364, 107, 9, 105, 2364, 107, 1, 9, 3, 4, 5, 7}},
      {"no marker", {2, 40, 41}, marker, {2, 1, 9, 3, 4, 5, 40, 41}},
      {"empty prompt", {}, marker, {1, 9, 3, 4, 5}},
      {"anchor longer than the prompt", {2, 105}, marker, {2, 1, 9, 3, 4, 5, 105}},
      {"empty anchor", {2, 40}, {}, {2, 1, 9, 3, 4, 5, 40}},
      {"marker at the end", {2, 105, 2364, 107}, marker, {2, 105, 2364, 107, 1, 9, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splice_image_block(c.prompt, two, c.anchor), c.expected) << c.name;
  }
}

TEST(ImagePrompt, Qwen3VlEncodingErrorsCarryTheTowerPrefix) {
  testkit::TempDir dir("tessel-engine-image");
  testkit::write_model_folder(dir.path(), qwen3_vl_media_recipe());
  const auto config = models::qwen3_vl_moe::load_config_qwen3_vl(dir.path()).value();
  const auto tower = models::qwen3_vl_moe::load_vision_tower(dir.path(), config.vision).value();
  // Each patch carries 96 values, the feat_len named in the second error below. A 1x4x4 grid has
  // 16 patches, so a valid input holds 16 * 96 = 1536 floats.
  const uint64_t feat = 3 * 2 * 4 * 4;
  const std::vector<float> pixels(4 * 4 * feat, 0.25f);

  auto encoded = encode_qwen3_vl_image(tower, pixels, {1, 4, 4}, mlx::Device::Cpu);
  ASSERT_TRUE(encoded.ok()) << encoded.error().display();
  // Merging 2x2 patches turns the 16 patches into 4 embeddings, each 64 wide.
  EXPECT_EQ(encoded->image_embeds.shape(), (std::vector<int32_t>{4, 64}));
  EXPECT_EQ(encoded->deepstack.size(), 1u);

  struct Case {
    std::array<uint64_t, 3> grid;
    size_t values;
    const char* message;
  };
  // Each case breaks one rule only. The 3x5 grid comes with exactly 15 patches of values, so its
  // length is right and only the merge size of 2 fails; the 4x4 grid is divisible but one float
  // short, 1535 instead of 1536.
  for (const auto& c : {Case{{1, 3, 5}, 15 * feat, "grid 3x5 not divisible by spatial_merge_size 2"},
                        Case{{1, 4, 4}, 16 * feat - 1, "pixel_values len 1535 != num_patches 16 * feat_len 96"}}) {
    const std::vector<float> values(c.values, 0.0f);
    auto failed = encode_qwen3_vl_image(tower, values, c.grid, mlx::Device::Cpu);
    ASSERT_FALSE(failed.ok());
    const std::string text(failed.error().text());
    EXPECT_EQ(text.rfind("Qwen3-VL vision tower failed: ", 0), 0u) << text;
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tessel::server::engine
