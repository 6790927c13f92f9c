// The Qwen3-VL image run: one image per request, its vision output reused from the multimodal
// cache by content and model, and its block spliced into the prompt.

#include <gtest/gtest.h>

#include "common/log.h"
#include "media_fixtures.h"
#include "tessel/models/multimodal_cache/key.h"
#include "tessel/server/engine/image_prompt.h"
#include "tessel/server/engine/media_prompt.h"
#include "tessel/server/engine/qwen3_vl_image_run.h"
#include "testkit/temp_dir.h"

namespace tessel::server::engine {
namespace {

using namespace testing;
namespace mmc = models::multimodal_cache;
using models::qwen3_vl_moe::VisionOutput;

// All elements share one value, so arrays built from different values differ everywhere and a byte
// comparison cannot miss it.
mlx::Array filled(float value, int32_t rows, int32_t cols) {
  const std::vector<float> values(static_cast<size_t>(rows * cols), value);
  return mlx::Array::from_bytes(std::span(reinterpret_cast<const uint8_t*>(values.data()), values.size() * 4),
                                {rows, cols}, mlx::Dtype::F32)
      .value();
}

// A stand-in tower that counts its runs: embeddings of the merged grid, one deepstack feature.
struct CountingEncoder {
  // Also the value written into the embeddings, so an output tells which run made it.
  int calls = 0;
  Qwen3VlEncoder encoder() {
    // The lambda holds `this`, so the struct must outlive the encoder it hands out and must not be
    // moved meanwhile. Encoders taken from the same struct share one count.
    return [this](std::span<const float>, const std::array<uint64_t, 3>& grid) -> Result<VisionOutput> {
      ++calls;
      // The grid counts patches, and four of them (2 by 2) merge into one row: a grid of {1, 4, 4}
      // gives 16 / 4 = 4 rows.
      const auto rows = static_cast<int32_t>(grid[0] * grid[1] * grid[2] / 4);
      VisionOutput out;
      out.image_embeds = filled(static_cast<float>(calls), rows, 8);
      out.deepstack.push_back(filled(-1.0f, rows, 8));
      return out;
    };
  }
};

// Small bounds keep the grids easy to work out. A 16 by 16 picture has 256 pixels, just the
// minimum, and makes 4 by 4 patches, which merge to 4 pads.
Qwen3VlVision tiny_bundle() {
  Qwen3VlVision bundle;
  bundle.image.patch_size = 4;
  bundle.image.min_pixels = 256;
  bundle.image.max_pixels = 4096;
  return bundle;
}

// The user-turn marker is the first three ids, so the block is expected at index 3.
const std::vector<uint32_t> kPrompt = {151644, 872, 198, 40, 41, 151645};

TEST(Qwen3VlImageRun, ARepeatedImageRunsNoTowerAndGivesTheSamePrompt) {
  const Qwen3VlVision bundle = tiny_bundle();
  mmc::MultimodalCache cache(1 << 20);
  CountingEncoder tower;
  const std::vector<std::string> image = {png_data_uri(32, 24)};
  const uint64_t sig = mmc::model_sig("model-a");

  auto first = prepare_qwen3_vl_image(bundle, image, kPrompt, &cache, sig, tower.encoder());
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(tower.calls, 1);
  EXPECT_EQ(cache.entry_count(), 1u);
  auto again = prepare_qwen3_vl_image(bundle, image, kPrompt, &cache, sig, tower.encoder());
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_EQ(tower.calls, 1) << "served from the cache";
  EXPECT_EQ(again->prompt, first->prompt);
  EXPECT_EQ(again->grid_thw, first->grid_thw);
  // The tower writes its run number into the embeddings, so a second run would give 2.0 where the
  // first gave 1.0. Equal bytes therefore mean that the stored output came back.
  EXPECT_EQ(again->vision.image_embeds.to_bytes().value(), first->vision.image_embeds.to_bytes().value());
  // The deepstack features have to be cached along with the embeddings, or a hit would return less
  // than a miss.
  ASSERT_EQ(again->vision.deepstack.size(), 1u);

  // The block: [start, n pads, end] after the user-turn marker, n = h * w / 4.
  const uint64_t n = first->grid_thw[1] * first->grid_thw[2] / 4;
  std::vector<uint32_t> expected = {151644, 872, 198, 151652};
  expected.insert(expected.end(), n, 151655);
  expected.insert(expected.end(), {151653, 40, 41, 151645});
  EXPECT_EQ(first->prompt, expected);

  auto other_model = prepare_qwen3_vl_image(bundle, image, kPrompt, &cache, mmc::model_sig("model-b"), tower.encoder());
  ASSERT_TRUE(other_model.ok());
  EXPECT_EQ(tower.calls, 2) << "another model's signature misses";
  // A null cache is allowed: the image is known to the cache above, yet the tower runs again.
  auto uncached = prepare_qwen3_vl_image(bundle, image, kPrompt, nullptr, sig, tower.encoder());
  ASSERT_TRUE(uncached.ok());
  EXPECT_EQ(tower.calls, 3);
}

TEST(Qwen3VlImageRun, TheModelsOwnIdsAndNoMarker) {
  Qwen3VlVision bundle = tiny_bundle();
  // Ids unlike the usual ones show that the splice reads them from the bundle and does not use
  // fixed constants.
  bundle.vision_start_id = 7;
  bundle.image_pad_id = 8;
  bundle.vision_end_id = 9;
  CountingEncoder tower;
  const std::vector<std::string> image = {png_data_uri(16, 16)};
  auto prepared = prepare_qwen3_vl_image(bundle, image, std::vector<uint32_t>{1, 2, 3}, nullptr, 0, tower.encoder());
  ASSERT_TRUE(prepared.ok()) << prepared.error().display();
  // With no marker in the prompt the block follows the first token, and 16 by 16 pixels give the
  // four pads.
  EXPECT_EQ(prepared->prompt, (std::vector<uint32_t>{1, 7, 8, 8, 8, 8, 9, 2, 3}));
}

TEST(Qwen3VlImageRun, Refusals) {
  const Qwen3VlVision bundle = tiny_bundle();
  CountingEncoder tower;
  struct Case {
    std::vector<std::string> images;
    const char* error;
  };
  // The first two cases break the one-image rule from both sides, none and too many. The last
  // picture loads but is refused in preprocessing for its extreme shape, 2001 to 1.
  for (const auto& c : {Case{{png_data_uri(16, 16), png_data_uri(16, 16)},
                             "Qwen3-VL image path currently serves exactly one image per request (got 2)"},
                        Case{{}, "Qwen3-VL image path currently serves exactly one image per request (got 0)"},
                        Case{{"https://example.invalid/a.png"}, "image 0: image load failed: "},
                        Case{{png_data_uri(2001, 1)}, "image 0: Qwen3-VL image preprocess failed: "}}) {
    auto prepared = prepare_qwen3_vl_image(bundle, c.images, kPrompt, nullptr, 0, tower.encoder());
    ASSERT_FALSE(prepared.ok()) << c.error;
    EXPECT_EQ(std::string(prepared.error().text()).rfind(c.error, 0), 0u) << prepared.error().text();
    EXPECT_EQ(prepared.error().kind(), Error::Kind::InvalidInput) << "the client's request, answered 400";
  }
  // All four refusals come before the vision tower, the costly step, is called.
  EXPECT_EQ(tower.calls, 0);
}

TEST(Qwen3VlImageRun, GridSidesSaturateInTheKey) {
  models::qwen3_vl_moe::Qwen3VlPixelValues tall;
  tall.pixel_values = {0.5f, 0.25f};
  tall.grid_thw = {1, 70000, 2};
  auto capped = tall;
  // 65535 is the largest 16-bit value. Had 70000 wrapped round instead of saturating, it would
  // count as 70000 - 65536 = 4464 and the keys would differ.
  capped.grid_thw = {1, 65535, 2};
  EXPECT_EQ(qwen3_vl_image_key(tall, 1), qwen3_vl_image_key(capped, 1));
  auto other = tall;
  other.grid_thw = {1, 65534, 2};
  // The side is really part of the key: one below the cap already changes it, with the same pixels
  // and signature.
  EXPECT_NE(qwen3_vl_image_key(tall, 1), qwen3_vl_image_key(other, 1));
  EXPECT_NE(qwen3_vl_image_key(tall, 1), qwen3_vl_image_key(tall, 2));
}

TEST(Qwen3VlImageRun, AnAskedCacheTypeIsUsedElseUnquantizedCaches) {
  using Kind = kv_quant::KvQuant::Kind;
  // The flag says whether the cache type was asked for. When it is false a quantized type is
  // replaced by `None`, whichever one it was.
  EXPECT_EQ(qwen3_vl_image_kv_quant(kv_quant::KvQuant(Kind::K8V4), true), kv_quant::KvQuant(Kind::K8V4));
  EXPECT_EQ(qwen3_vl_image_kv_quant(kv_quant::KvQuant(Kind::K8V4), false), kv_quant::KvQuant(Kind::None));
  EXPECT_EQ(qwen3_vl_image_kv_quant(kv_quant::KvQuant(Kind::K8V8), false), kv_quant::KvQuant(Kind::None));
}

TEST(Qwen3VlImageRun, ThePromptTokensCountedUpFrontAreWhatTheRunSplicesIn) {
  // Held as the variant because the counting function takes any vision bundle; the run below needs
  // the concrete type out of it.
  const VisionBundle vision{tiny_bundle()};
  CountingEncoder tower;
  // The sizes cover three cases of the pixel bounds: 32 by 24 lies inside them, 16 by 16 is at the
  // minimum of 256, and 200 by 30 has 6000 pixels, above the maximum of 4096. Counting must follow
  // the same resize as the run, or the last one would disagree.
  for (const auto& [w, h] : std::vector<std::pair<uint32_t, uint32_t>>{{32, 24}, {16, 16}, {200, 30}}) {
    const std::vector<std::string> image = {png_data_uri(w, h)};
    auto counted = image_prompt_tokens(vision, image, std::nullopt);
    ASSERT_TRUE(counted.ok()) << counted.error();
    auto prepared = prepare_qwen3_vl_image(std::get<Qwen3VlVision>(vision), image, kPrompt, nullptr, 0, tower.encoder());
    ASSERT_TRUE(prepared.ok()) << prepared.error().display();
    EXPECT_EQ(*counted, prepared->prompt.size() - kPrompt.size()) << w << "x" << h;
  }
  auto two = image_prompt_tokens(vision, std::vector<std::string>{png_data_uri(16, 16), png_data_uri(16, 16)},
                                 std::nullopt);
  ASSERT_FALSE(two.ok());
  // Counting has its own wording for the one-image rule, and its error is compared as a plain
  // string, unlike the run's error object.
  EXPECT_EQ(two.error(), "this model takes one image per request, got 2; send the others in separate requests");
  auto thin = image_prompt_tokens(vision, std::vector<std::string>{png_data_uri(2001, 1)}, std::nullopt);
  ASSERT_FALSE(thin.ok());
  EXPECT_EQ(thin.error().rfind("image 0: ", 0), 0u) << thin.error();
}

}  // namespace
}  // namespace tessel::server::engine
