/*
 * Checks the image side of Gemma 3 from loading to the finished prompt embeddings. Picture bytes
 * become normalised pixels in the processor's prepare, the tower turns them into patch features,
 * the projector pools these into soft tokens, and build_inputs_embeds writes the tokens over the
 * placeholder rows of a prompt. Tests that need a broken model edit a temporary copy of the
 * fixture folder. Many error texts are compared word for word, so rewording a message means
 * changing its test too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "common/log.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/gemma3/vision/processor.h"
#include "tessel/models/gemma3/vision/prompt_embeds.h"
#include "tessel/models/gemma3/vision/tower.h"
#include "testkit/all_close.h"
#include "testkit/model_folder.h"
#include "testkit/temp_dir.h"
#include "testkit/vision_fixtures.h"

namespace tessel::models::gemma3::vision {
namespace {

namespace fs = std::filesystem;

// Casts to F32 first, so arrays of another type such as Bf16 can be read as well; after the cast
// each element takes 4 bytes.
std::vector<float> values_of(const mlx::Array& a) {
  const auto bytes = a.astype(mlx::Dtype::F32, mlx::Device::Cpu).value().to_bytes().value();
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

// A copy of the committed tower folder whose files the test may change.
fs::path tower_copy(const testkit::TempDir& dir) {
  const fs::path out = dir / "model";
  fs::copy(testkit::vision_fixture("gemma3_tower"), out, fs::copy_options::recursive);
  return out;
}

// The sizes follow from a 16x16 image with patches of 4: 4 patches per side give 16 features, and
// a pooling kernel of 2 leaves 2 x 2 = 4 tokens, each 24 wide.
TEST(Gemma3Vision, TowerAndProjectorMatchTheNumpyReference) {
  auto vision = load_vision(testkit::vision_fixture("gemma3_tower"));
  ASSERT_TRUE(vision.ok()) << vision.error().display();
  // The load result wraps an optional, so success and the presence of a vision part are checked
  // separately before the double dereference.
  ASSERT_TRUE(vision->has_value());
  const Gemma3Vision& v = **vision;
  EXPECT_EQ(v.processor.image_size, 16u);
  EXPECT_EQ(v.processor.mm_tokens_per_image, 4u);
  EXPECT_EQ(v.projector.kernel, 2u);
  const Gemma3PixelValues image{testkit::vision_fixture_floats("gemma3_tower/pixels.f32"), 16, 16, 4};
  auto features = v.tower.forward(image, mlx::Device::Gpu);
  ASSERT_TRUE(features.ok()) << features.error().display();
  EXPECT_EQ(features->shape(), (std::vector<int32_t>{1, 16, 16}));
  auto tokens = v.projector.forward(*features, mlx::Device::Gpu);
  ASSERT_TRUE(tokens.ok()) << tokens.error().display();
  EXPECT_EQ(tokens->shape(), (std::vector<int32_t>{1, 4, 24}));
  const auto got = values_of(*tokens);
  const auto want = testkit::vision_fixture_floats("gemma3_tower/expected.f32");
  ASSERT_EQ(got.size(), want.size());
  // A tolerance is used because GPU arithmetic need not round exactly like the reference.
  EXPECT_TRUE(testkit::all_close(got, want, {.absolute = 2e-5f, .relative = 2e-5f}));
}

TEST(Gemma3Vision, ShapeChecksOfTowerAndProjector) {
  const auto vision = std::move(load_vision(testkit::vision_fixture("gemma3_tower")).value().value());
  // The buffer has the right length for 8x16, so the stated image size is the only thing wrong.
  const Gemma3PixelValues wrong{std::vector<float>(3 * 8 * 16, 0.0f), 8, 16, 4};
  EXPECT_EQ(vision.tower.forward(wrong, mlx::Device::Cpu).error().text(), "gemma3 vision: image 8x16 != expected 16x16");
  // 9 is itself a perfect square, which shows that the projector compares with its own 4 patches
  // per side (16 patches) and does not just test for a square.
  const auto features = mlx::ops::arith::zeros({1, 9, 16}, mlx::Dtype::F32, mlx::Device::Cpu).value();
  EXPECT_EQ(vision.projector.forward(features, mlx::Device::Cpu).error().text(),
            "gemma3 projector: 9 patches != 4^2 (patches_per_side)");
}

TEST(Gemma3Vision, ProcessorSizeMismatchIsFoundAtLoad) {
  testkit::TempDir dir("gemma3-vision");
  const fs::path model = tower_copy(dir);
  // Opening the stream truncates the copied file, and the temporary stream closes at the end of
  // the statement, so the new text is on disk before load_vision reads it.
  std::ofstream(model / "preprocessor_config.json") << R"({"size": {"height": 32, "width": 32}})";
  // The capture has to exist before the load, as the warning is logged during it.
  common::LogCapture capture;
  auto vision = load_vision(model);
  ASSERT_FALSE(vision.ok());
  EXPECT_EQ(vision.error().kind(), Error::Kind::Config);
  EXPECT_EQ(vision.error().text(), "gemma3 vision: preprocessor_config.json image size 32 != vision_config image_size 16");
  const auto warnings = capture.find("image input disabled");
  // A fatal check, because warnings[0] is indexed next. Exactly one warning must accompany the
  // returned error.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(*warnings[0].field("processor_image_size"), "32");
  EXPECT_EQ(*warnings[0].field("tower_image_size"), "16");
}

TEST(Gemma3Vision, UnbuildableConfigurationsFailTheLoad) {
  struct Case {
    const char* vision_json;
    const char* top_json;
    const char* message;
  };
  // Each case changes one key of a valid configuration. With 4 patches per side, 3 tokens fail
  // because 3 is not a square, and 9 fail because its root 3 does not divide 4; 1, 4 and 16
  // satisfy the rule.
  const Case cases[] = {
      {R"({"patch_size": 0})", "{}", "gemma3 vision: patch_size must be at least 1"},
      {R"({"image_size": 3})", "{}", "gemma3 vision: image_size 3 is smaller than one patch of 4"},
      {R"({"num_channels": 4})", "{}", "gemma3 vision: num_channels must be 3, got 4"},
      {"{}", R"({"mm_tokens_per_image": 3})",
       "gemma3 vision: mm_tokens_per_image 3 is not the square of a divisor of the 4 patches per side"},
      {"{}", R"({"mm_tokens_per_image": 9})",
       "gemma3 vision: mm_tokens_per_image 9 is not the square of a divisor of the 4 patches per side"},
      {"{}", R"({"mm_tokens_per_image": 0})",
       "gemma3 vision: mm_tokens_per_image 0 is not the square of a divisor of the 4 patches per side"},
      {R"({"hidden_size": 15})", "{}", "gemma3 vision: hidden_size 15 does not split into 2 heads"},
  };
  for (const Case& c : cases) {
    // A failed ASSERT leaves the whole test, so the trace tells which case stopped it.
    SCOPED_TRACE(c.message);
    testkit::TempDir dir("gemma3-vision");
    const fs::path model = tower_copy(dir);
    auto config = nlohmann::ordered_json::parse(testkit::read_file(model / "config.json"));
    // A merge patch replaces only the keys it names, so "{}" leaves the fixture's settings as they
    // were.
    config["vision_config"].merge_patch(nlohmann::ordered_json::parse(c.vision_json));
    config.merge_patch(nlohmann::ordered_json::parse(c.top_json));
    std::ofstream(model / "config.json") << config.dump();
    auto vision = load_vision(model);
    ASSERT_FALSE(vision.ok());
    EXPECT_EQ(vision.error().text(), c.message);
  }
}

TEST(Gemma3Vision, ProcessorReadsItsKeysPerElement) {
  struct Case {
    const char* json;
    uint64_t size;
    float rescale;
    std::array<float, 3> mean, std;
  };
  // A bad value falls back to its default alone, without an error. A mean of one element sets the
  // first channel only, and "x" resets just the second. The height 224.0 is not taken as an
  // integer, so 896 stays, and a std of 7 is ignored because it is not an array. An integer
  // rescale_factor of 1 is accepted.
  const Case cases[] = {
      {R"({})", 896, 1.0f / 255.0f, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}},
      {R"({"image_mean": [0.48], "size": {"height": 224.0}})", 896, 1.0f / 255.0f, {0.48f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}},
      {R"({"image_mean": [0.1, "x", 0.3], "image_std": 7, "rescale_factor": 1, "size": {"height": 224}})", 224, 1.0f,
       {0.1f, 0.5f, 0.3f}, {0.5f, 0.5f, 0.5f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    testkit::TempDir dir("gemma3-processor");
    dir.write("preprocessor_config.json", c.json);
    // The token count comes from config.json, while the other checked values come from
    // preprocessor_config.json or the defaults.
    dir.write("config.json", R"({"mm_tokens_per_image": 64, "vision_config": {}})");
    const auto p = Gemma3ImageProcessor::from_model_dir(dir.path()).value();
    EXPECT_EQ(p.image_size, c.size);
    EXPECT_FLOAT_EQ(p.rescale_factor, c.rescale);
    EXPECT_EQ(p.image_mean, c.mean);
    EXPECT_EQ(p.image_std, c.std);
    EXPECT_EQ(p.mm_tokens_per_image, 64u);
  }
  testkit::TempDir empty("gemma3-processor");
  auto missing = Gemma3ImageProcessor::from_model_dir(empty.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(std::string(missing.error().text()).starts_with("gemma3: cannot read ")) << missing.error().text();
  // config.json is still absent here, so this also pins the order: a malformed preprocessor file
  // is reported before a missing config.json. Only the start of each message is compared, since
  // the rest depends on the path or the JSON parser.
  empty.write("preprocessor_config.json", "{");
  EXPECT_TRUE(std::string(Gemma3ImageProcessor::from_model_dir(empty.path()).error().text())
                  .starts_with("gemma3: malformed preprocessor_config.json: "));
}

TEST(Gemma3Vision, PrepareStretchesAndNormalises) {
  // Mean, std and rescale factor keep their defaults, on which the expected values below rely.
  Gemma3ImageProcessor p;
  p.image_size = 8;
  p.mm_tokens_per_image = 4;
  auto prepared = p.prepare(testkit::vision_fixture_bytes("images/rgb.png"));  // 23 x 37
  ASSERT_TRUE(prepared.ok()) << prepared.error().display();
  // The 23 x 37 picture becomes a square, so its aspect ratio is not kept.
  EXPECT_EQ(prepared->height, 8u);
  EXPECT_EQ(prepared->width, 8u);
  EXPECT_EQ(prepared->soft_tokens, 4u);
  ASSERT_EQ(prepared->pixels.size(), 3u * 64u);
  // With a mean and std of 0.5, a channel value of 0 maps to -1 and 255 maps to 1.
  for (float v : prepared->pixels) {
    EXPECT_GE(v, -1.0f);
    EXPECT_LE(v, 1.0f);
  }
  auto one = p.prepare(testkit::vision_fixture_bytes("images/one.png")).value();  // (200, 30, 90)
  EXPECT_FLOAT_EQ(one.pixels[0], (200.0f / 255.0f - 0.5f) / 0.5f);
  // Pixels are stored one channel plane after another, 64 floats each at 8x8. Index 127 is
  // therefore the last pixel of the green plane, where 30 becomes about -0.765; index 0 above is
  // the first red one.
  EXPECT_FLOAT_EQ(one.pixels[64 + 63], (30.0f / 255.0f - 0.5f) / 0.5f);
  auto failed = p.prepare(testkit::vision_fixture_bytes("images/header.gif"));
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(std::string(failed.error().text()).starts_with("gemma3: image decode failed: unsupported image format GIF"));
}

// A testkit folder's tower and a picture file, spliced twice into one prompt: the placeholders
// stay in the ids, both runs carry the projected soft tokens, and the picture is encoded once.
TEST(Gemma3ImagePrompt, PictureSplicedTwiceEncodedOnce) {
  testkit::TempDir dir("gemma3-prompt");
  testkit::ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Gemma3;
  recipe.dtype = testkit::WeightDtype::F32;
  recipe.vision = testkit::VisionSettings{};
  testkit::write_model_folder(dir.path(), recipe);
  auto loaded = load_vision(dir.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  ASSERT_TRUE(loaded->has_value());
  const Gemma3Vision& v = **loaded;
  const Gemma3PixelValues image = v.processor.prepare(testkit::vision_fixture_bytes("images/photo.jpg")).value();
  // The prompt below is written by hand with four placeholders per picture, so any other count
  // would make it invalid.
  ASSERT_EQ(image.soft_tokens, 4u);

  constexpr uint32_t P = kImageSoftTokenId;
  // The placeholder runs lie at positions 2 to 5 and 9 to 12, each between a begin and an end id;
  // the comparisons below depend on these positions.
  const std::vector<uint32_t> ids = {2, kImageBeginId, P, P, P, P, kImageEndId, 9, kImageBeginId, P, P, P, P, kImageEndId};
  // Text rows of zeros: whatever is not zero came from the image.
  const auto table = mlx::ops::arith::zeros({262208, 64}, mlx::Dtype::Bf16, mlx::Device::Cpu).value();
  const layers::Embedding embed = layers::Embedding::dense(table.try_clone().value());
  const std::vector<Gemma3PixelValues> images = {image, image};
  multimodal_cache::MultimodalCache cache(1 << 20);
  auto out = build_inputs_embeds(embed, 64, v.tower, v.projector, images, ids, mlx::Device::Cpu, &cache,
                                 multimodal_cache::model_sig("gemma3-test"));
  ASSERT_TRUE(out.ok()) << out.error().display();
  // Two equal pictures must share one cache entry.
  EXPECT_EQ(cache.entry_count(), 1u);
  const auto got_ids = out->second.to_bytes().value();
  std::vector<int32_t> kept(got_ids.size() / 4);
  std::memcpy(kept.data(), got_ids.data(), got_ids.size());
  EXPECT_EQ(kept, std::vector<int32_t>(ids.begin(), ids.end()));

  const auto tokens = v.projector.forward(v.tower.forward(image, mlx::Device::Cpu).value(), mlx::Device::Cpu).value();
  // The direct result is rounded to Bf16, the type of the embedding table, before it is widened
  // again; without that step the exact comparison with the spliced rows could fail on rounding
  // alone.
  const auto want = values_of(tokens.astype(mlx::Dtype::Bf16, mlx::Device::Cpu).value());
  const auto rows = values_of(out->first);
  ASSERT_EQ(rows.size(), ids.size() * 64);
  // Each run covers four rows of 64 floats: the one at 2 spans floats 128 to 383, the one at 9
  // spans 576 to 831.
  for (size_t at : {size_t{2}, size_t{9}}) {
    EXPECT_EQ(std::vector<float>(rows.begin() + at * 64, rows.begin() + (at + 4) * 64), want) << at;
  }
  // Rows of text and marker ids must still be zero, which shows that the splice did not spill past
  // a run.
  for (size_t at : {size_t{0}, size_t{1}, size_t{6}, size_t{7}, size_t{13}}) {
    EXPECT_EQ(std::vector<float>(rows.begin() + at * 64, rows.begin() + (at + 1) * 64), std::vector<float>(64, 0.0f))
        << at;
  }
}

}  // namespace
}  // namespace tessel::models::gemma3::vision
