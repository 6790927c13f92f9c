/*
 * Checks how a picture becomes planar float samples plus a count of soft tokens. The tests enter
 * at three depths: preprocess takes encoded bytes and decodes them, preprocess_rgb starts from
 * interleaved samples, and precompute_coeffs with quantize_coeffs expose the resampling weights by
 * themselves. Settings are either fields changed on a local processor or values read by
 * from_model_dir out of a temporary folder. Failures come back as error values whose kind or text
 * is compared, so changing a message in the preprocessor means changing it here too.
 */
#include "tessel/models/gemma4/preprocessor.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testkit/all_close.h"
#include "testkit/temp_dir.h"
#include "testkit/vision_fixtures.h"

namespace tessel::models::gemma4 {
namespace {

// Takes height before width, while RgbImage is built width first; swapping them would go unnoticed
// on square pictures.
image::RgbImage uniform(uint32_t h, uint32_t w, uint8_t r, uint8_t g, uint8_t b) {
  image::RgbImage img{w, h, {}};
  // Widening h before multiplying keeps the product out of 32-bit arithmetic, where a large
  // picture could wrap.
  img.rgb.resize(size_t{h} * w * 3);
  for (size_t i = 0; i < size_t{h} * w; ++i) {
    img.rgb[3 * i] = r;
    img.rgb[3 * i + 1] = g;
    img.rgb[3 * i + 2] = b;
  }
  return img;
}

TEST(Gemma4Preprocessor, TargetSizesWithTheDefaults) {
  struct Case {
    uint32_t h, w;
    uint64_t th, tw, tokens;
  };
  // In each row both target sides are multiples of 48 and the token count is the number of 48 x 48
  // squares, held to 280. For 480 x 640 the target is 672 x 912, so 14 x 19 = 266 tokens. The 10 x
  // 10000 strip keeps one square of height and spends the whole budget on its width: 280 x 48 =
  // 13440.
  const Case cases[] = {
      {1, 1, 768, 768, 256},          {768, 768, 768, 768, 256},     {480, 640, 672, 912, 266},
      {1080, 1920, 576, 1056, 264},   {1000, 2000, 528, 1104, 253},  {10, 10000, 48, 13440, 280},
      {10000, 10, 13440, 48, 280},
  };
  const Gemma4ImageProcessor p;
  for (const Case& c : cases) {
    // Names the picture size in a failure, since the rows share the same assertions.
    SCOPED_TRACE(std::to_string(c.h) + "x" + std::to_string(c.w));
    auto out = p.preprocess_rgb(uniform(c.h, c.w, 255, 0, 51));
    ASSERT_TRUE(out.ok()) << out.error().display();
    const auto& [pixels, tokens] = *out;
    EXPECT_EQ(pixels.height, c.th);
    EXPECT_EQ(pixels.width, c.tw);
    EXPECT_EQ(tokens, c.tokens);
    // An assertion rather than an expectation, because the indexing below would run past the end
    // of a short buffer.
    ASSERT_EQ(pixels.pixels.size(), 3 * c.th * c.tw);
    // A uniform picture stays uniform, rescaled by 1/255, plane by plane.
    const uint64_t plane = c.th * c.tw;
    // Red 255, green 0 and blue 51 give 1, 0 and 0.2, so a swapped or interleaved layout shows up.
    // The first and last samples of the red plane, the first green one and the middle of the blue
    // plane are probed.
    EXPECT_FLOAT_EQ(pixels.pixels[0], 1.0f);
    EXPECT_FLOAT_EQ(pixels.pixels[plane - 1], 1.0f);
    EXPECT_FLOAT_EQ(pixels.pixels[plane], 0.0f);
    EXPECT_FLOAT_EQ(pixels.pixels[2 * plane + plane / 2], 51.0f / 255.0f);
  }
}

TEST(Gemma4Preprocessor, NoTargetIsAModelError) {
  Gemma4ImageProcessor p;
  p.max_soft_tokens = 0;
  auto out = p.preprocess_rgb(uniform(10, 20, 1, 2, 3));
  ASSERT_FALSE(out.ok());
  // The message gives height before width and carries the settings that led to the empty target.
  EXPECT_EQ(out.error().text(), "gemma4 preprocess: aspect_ratio_preserving_resize would produce 0x0 image from 10x20 "
                                "with max_soft_tokens=0, patch_size=16");
  Gemma4ImageProcessor zero_patch;
  zero_patch.patch_size = 0;
  // A zero patch size has to come back as an error from target_size itself, without a division by
  // zero.
  EXPECT_FALSE(zero_patch.target_size(10, 20).ok());
  EXPECT_EQ(Gemma4ImageProcessor().preprocess_rgb(uniform(0, 0, 0, 0, 0)).error().text(), "gemma4: zero-size image");
}

// Halving stretches the cubic kernel over all four inputs. Output 0 is centred at 1.0 and the
// inputs at 0.5, 1.5, 2.5 and 3.5, so the distances in output steps are 0.25, 0.25, 0.75 and 1.25.
// The last falls in the negative lobe, and dividing by the sum makes the weights add up to 1.
TEST(Gemma4Preprocessor, CoefficientsShrinkingByTwo) {
  const image::AxisCoeffs c = precompute_coeffs(4, 2);
  const double expected[] = {0.45867768595041325, 0.45867768595041325, 0.11983471074380166, -0.0371900826446281};
  ASSERT_EQ(c.weights.size(), 2u);
  for (size_t k = 0; k < 4; ++k) EXPECT_DOUBLE_EQ(c.weights[0][k], expected[k]);
  const auto q = quantize_coeffs(c.weights);
  // Weights are scaled by 4194304 (2 to the 22nd) and rounded: 0.458677... becomes 1923834. The
  // four integers still sum to 4194304, so flat areas keep their level.
  EXPECT_EQ(q[0], (std::vector<int32_t>{1923834, 1923834, 502623, -155987}));
  // The second output mirrors the first, as its centre lies equally far from the other edge.
  EXPECT_EQ(q[1], (std::vector<int32_t>{-155987, 502623, 1923834, 1923834}));
}

TEST(Gemma4Preprocessor, SameSizeCoefficientsSelectTheCentreSample) {
  const image::AxisCoeffs c = precompute_coeffs(3, 3);
  // Pairs are the first input and the number of inputs, not first and end: {1, 2} goes with the
  // two weights checked for the last output below.
  const std::vector<std::pair<uint64_t, uint64_t>> bounds = {{0, 3}, {0, 3}, {1, 2}};
  EXPECT_EQ(c.bounds, bounds);
  const auto q = quantize_coeffs(c.weights);
  // At equal size the neighbours lie at whole distances, where the cubic kernel is zero, which
  // leaves the full weight on the output's own sample.
  EXPECT_EQ(q[0], (std::vector<int32_t>{4194304, 0, 0}));
  EXPECT_EQ(q[1], (std::vector<int32_t>{0, 4194304, 0}));
  EXPECT_EQ(q[2], (std::vector<int32_t>{0, 4194304}));
  EXPECT_TRUE(quantize_coeffs({{}}).front().empty());
  // Halves round away from zero, so -0.5 becomes -1, and a product beyond the 32-bit range stops
  // at the largest value instead of wrapping.
  EXPECT_EQ(quantize_coeffs({{-0.5 / 4194304.0, 1e10}}).front(), (std::vector<int32_t>{-1, 2147483647}));
}

TEST(Gemma4Preprocessor, FixedPointResizeMatchesTheReference) {
  int checked = 0;
  for (const auto& c : testkit::vision_manifest()["resizes"]) {
    // The manifest may list other filters; the count at the end keeps this skip from emptying the
    // test unnoticed.
    if (c["filter"] != "bicubic") continue;
    const std::string name = c["image"];
    SCOPED_TRACE(name);
    Gemma4ImageProcessor p;
    p.patch_size = c["patch_size"];
    p.pooling_kernel_size = c["pooling_kernel_size"];
    p.max_soft_tokens = c["max_soft_tokens"];
    // Leaves samples on the 0 to 255 scale, so they compare directly with the stored byte planes.
    p.rescale_factor = 1.0f;
    auto out = p.preprocess(testkit::vision_fixture_bytes("images/" + name));
    ASSERT_TRUE(out.ok()) << out.error().display();
    const auto& [pixels, tokens] = *out;
    ASSERT_EQ(pixels.height, c["height"].get<uint64_t>());
    ASSERT_EQ(pixels.width, c["width"].get<uint64_t>());
    EXPECT_EQ(tokens, c["num_soft_tokens"].get<uint64_t>());
    const auto planes = testkit::vision_fixture_bytes(c["planes"].get<std::string>());
    ASSERT_EQ(planes.size(), pixels.pixels.size());
    // One level of difference is allowed per sample; the picture that needs no resampling gets no
    // such slack below.
    EXPECT_TRUE(testkit::all_close(pixels.pixels, planes, {.absolute = 1}));
    if (name == "grid.png") {
      // Already on the grid: the input samples come back unchanged.
      EXPECT_TRUE(testkit::all_close(pixels.pixels, planes, {}));
      const auto rgb = image::decode_rgb8(testkit::vision_fixture_bytes("images/grid.png")).value();
      // Green of pixel 5: offset 5 in the second plane of the output, and byte 5 * 3 + 1 in the
      // interleaved input.
      EXPECT_EQ(pixels.pixels[pixels.height * pixels.width + 5], rgb.rgb[5 * 3 + 1]);
    }
    ++checked;
  }
  EXPECT_GE(checked, 8);
}

TEST(Gemma4Preprocessor, NormalisesPerChannelInPlanarOrder) {
  Gemma4ImageProcessor p;
  p.do_normalize = true;
  p.image_mean = {0.5f, 0.5f, 0.5f};
  p.image_std = {0.5f, 0.5f, 0.5f};
  // With a budget of one 48 x 48 token the picture already has its target size. Resampling would
  // otherwise spread the changed red sample into its neighbours and blur the values expected
  // below.
  image::RgbImage img = uniform(48, 48, 255, 0, 255);
  img.rgb[0] = 0;  // the top-left red sample
  p.patch_size = 16;
  p.pooling_kernel_size = 3;
  p.max_soft_tokens = 1;
  const auto [pixels, tokens] = p.preprocess_rgb(img).value();
  ASSERT_EQ(pixels.height * pixels.width, 48u * 48u);
  EXPECT_EQ(tokens, 1u);
  // After rescaling, (0 - 0.5) / 0.5 = -1 and (1 - 0.5) / 0.5 = 1. The altered sample must affect
  // the first red value and not the second.
  EXPECT_FLOAT_EQ(pixels.pixels[0], -1.0f);
  EXPECT_FLOAT_EQ(pixels.pixels[1], 1.0f);
  EXPECT_FLOAT_EQ(pixels.pixels[48 * 48], -1.0f);  // green of the top-left pixel
  EXPECT_FLOAT_EQ(pixels.pixels[2 * 48 * 48], 1.0f);
}

TEST(Gemma4Preprocessor, DecodeFailuresNameTheCause) {
  const Gemma4ImageProcessor p;
  for (const char* file : {"images/header.gif", "images/header.webp", "images/corrupt.png", "images/bomb_area.png"}) {
    auto out = p.preprocess(testkit::vision_fixture_bytes(file));
    ASSERT_FALSE(out.ok()) << file;
    EXPECT_EQ(out.error().kind(), Error::Kind::Model);
    EXPECT_TRUE(std::string(out.error().text()).starts_with("gemma4: image decode failed: ")) << out.error().text();
  }
  // Alpha is dropped without compositing.
  EXPECT_TRUE(p.preprocess(testkit::vision_fixture_bytes("images/rgba.png")).ok());
}

TEST(Gemma4Preprocessor, ConfigKeysTakeOnlyTheirOwnKinds) {
  struct Case {
    const char* json;
    Gemma4ImageProcessor expected;
  };
  Gemma4ImageProcessor full;
  full.patch_size = 14;
  full.max_soft_tokens = 70;
  full.pooling_kernel_size = 2;
  full.rescale_factor = 0.5f;
  full.do_normalize = true;
  full.image_mean = {0.1f, 0.2f, 0.3f};
  full.image_std = {2.0f, 3.0f, 4.0f};
  Gemma4ImageProcessor unit_rescale;
  unit_rescale.rescale_factor = 1.0f;
  // A value of the wrong kind is passed over and its default stays, with no error. That covers 8.0
  // where an integer is due, a negative count, a string for a flag, a list of two, and a list with
  // one string in it. Floating-point settings do accept integers, as with rescale_factor 1.
  const Case cases[] = {
      {R"({})", {}},
      {R"({"image_processor": 5})", {}},
      {R"({"image_processor": {"patch_size": 8.0, "max_soft_tokens": -5, "do_normalize": "yes"}})", {}},
      {R"({"image_processor": {"image_mean": [0.5, 0.5], "image_std": [1, "2", 3]}})", {}},
      {R"({"image_processor": {"rescale_factor": 1}})", unit_rescale},
      {R"({"image_processor": {"patch_size": 14, "max_soft_tokens": 70, "pooling_kernel_size": 2,
           "rescale_factor": 0.5, "do_normalize": true, "image_mean": [0.1, 0.2, 0.3], "image_std": [2, 3, 4.0]}})",
       full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    testkit::TempDir dir("gemma4-processor");
    dir.write("processor_config.json", c.json);
    const auto p = Gemma4ImageProcessor::from_model_dir(dir.path()).value();
    EXPECT_EQ(p.patch_size, c.expected.patch_size);
    EXPECT_EQ(p.max_soft_tokens, c.expected.max_soft_tokens);
    EXPECT_EQ(p.pooling_kernel_size, c.expected.pooling_kernel_size);
    EXPECT_FLOAT_EQ(p.rescale_factor, c.expected.rescale_factor);
    EXPECT_EQ(p.do_normalize, c.expected.do_normalize);
    EXPECT_EQ(p.image_mean, c.expected.image_mean);
    EXPECT_EQ(p.image_std, c.expected.image_std);
  }
}

TEST(Gemma4Preprocessor, ConfigFileFailures) {
  testkit::TempDir dir("gemma4-processor");
  // No file at all is a valid state and yields the defaults; a file that exists but does not parse
  // is refused.
  auto absent = Gemma4ImageProcessor::from_model_dir(dir.path());
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent->max_soft_tokens, 280u);
  const auto path = dir.write("processor_config.json", "{\"image_processor\": ");
  auto malformed = Gemma4ImageProcessor::from_model_dir(dir.path());
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.error().kind(), Error::Kind::Config);
  EXPECT_TRUE(std::string(malformed.error().text()).starts_with("gemma4: malformed processor_config.json at " +
                                                                path.string() + ": "));
  testkit::TempDir other("gemma4-processor");
  // A directory under the file's name exists but cannot be read as a file, which separates the
  // read failure from the absent case.
  std::filesystem::create_directories(other / "processor_config.json");
  auto unreadable = Gemma4ImageProcessor::from_model_dir(other.path());
  ASSERT_FALSE(unreadable.ok());
  EXPECT_TRUE(std::string(unreadable.error().text()).starts_with("gemma4: cannot read ")) << unreadable.error().text();
}

}  // namespace
}  // namespace tessel::models::gemma4
