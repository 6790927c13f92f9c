/*
 * Follows a picture from bytes to patch rows: decoding, choosing a target size, the fixed-point
 * resize, normalisation and patch layout, plus the configuration file that steers them. Most
 * inputs are synthetic pictures whose samples are known by formula, so expected values can be
 * worked out by hand; decoding and resizing use fixture files. Sizes are passed height first,
 * whereas the picture type and the size table list width first, which matters when adding cases.
 * Refusals are compared by message, and where the kind is checked, picture faults are Model errors
 * and configuration faults Config errors.
 */
#include "tessel/models/jina_v4/preprocess.h"

#include <gtest/gtest.h>

#include <cmath>

#include "testkit/all_close.h"
#include "testkit/result_checks.h"
#include "testkit/temp_dir.h"
#include "testkit/vision_fixtures.h"

namespace tessel::models::jina_v4 {
namespace {

// Samples are stored row by row with the three channels side by side, so pixel (y, x) starts at (y
// * w + x) * 3. Widening h first keeps the byte count out of 32-bit arithmetic.
image::RgbImage picture(uint32_t h, uint32_t w, uint8_t (*sample)(uint32_t y, uint32_t x, uint32_t c)) {
  image::RgbImage img{w, h, std::vector<uint8_t>(size_t{h} * w * 3)};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t c = 0; c < 3; ++c) img.rgb[(size_t{y} * w + x) * 3 + c] = sample(y, x, c);
  return img;
}

image::RgbImage uniform(uint32_t h, uint32_t w, uint8_t value) {
  image::RgbImage img{w, h, std::vector<uint8_t>(size_t{h} * w * 3, value)};
  return img;
}

TEST(JinaV4Preprocess, TargetSizesWithTheDefaults) {
  struct Case {
    uint64_t w, h;
    uint64_t new_h, new_w, tokens;
    const char* error;
  };
  // 1000 x 5 has a ratio of exactly 200 too: its target size is worked out, but the picture
  // itself is refused like 4000 x 20.
  const char* at_200 = "jina-v4 smart_resize: absolute aspect ratio must be < 200, got 200";
  // Sides become multiples of 28, a 14-pixel patch times a merge of 2. 640 x 480 rounds to 23 and
  // 17 such cells, 644 x 476, which makes 23 * 17 = 391 tokens. 1920 x 1080 would round to 1932 x
  // 1092, far above 602112 pixels, so it is scaled down to 1008 x 560 = 564480.
  const Case cases[] = {
      {1, 1, 56, 56, 4, nullptr},          {28, 28, 56, 56, 4, nullptr},
      {224, 224, 224, 224, 64, nullptr},   {640, 480, 476, 644, 391, nullptr},
      {800, 600, 588, 812, 609, nullptr},  {1920, 1080, 560, 1008, 720, nullptr},
      {3000, 3000, 756, 756, 729, nullptr}, {1000, 5, 28, 812, 29, at_200},
      {4000, 20, 28, 4004, 143, at_200},
      {4001, 20, 28, 4004, 143, "jina-v4 smart_resize: absolute aspect ratio must be < 200, got 200.05"},
  };
  const ImagePreprocessConfig config;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const auto [new_h, new_w] = smart_resize(c.h, c.w, config);
    EXPECT_EQ(new_h, c.new_h);
    EXPECT_EQ(new_w, c.new_w);
    // Four patches merge into one token: 476 x 644 has 34 * 46 = 1564 patches, hence 391 tokens.
    EXPECT_EQ((new_h / 14) * (new_w / 14) / 4, c.tokens);
    // The ratio check is separate from the sizing, so even a refused picture has a target size to
    // compare. The limit is exclusive: exactly 200 fails.
    const auto ratio = check_aspect_ratio(c.h, c.w);
    if (c.error == nullptr) {
      EXPECT_TRUE(ratio.ok());
    } else {
      ASSERT_FALSE(ratio.ok());
      EXPECT_EQ(ratio.error().kind(), Error::Kind::Model);
      EXPECT_EQ(ratio.error().text(), c.error);
    }
  }
  // Shows that the full pipeline applies the ratio check, which smart_resize alone does not
  // report.
  ASSERT_ERROR_AND_MOVE(refused, preprocess_rgb(uniform(5, 1000, 7), config));
  EXPECT_EQ(refused.text(), at_200);
  // Exact halves round to the even neighbour: 42 / 28 = 1.5 and 70 / 28 = 2.5 both give 2.
  EXPECT_EQ(smart_resize(42, 280, config).first, 56u);
  // This is the case that tells the rounding rules apart: half-up would take 2.5 to 3 and give 84,
  // while 1.5 becomes 2 either way.
  EXPECT_EQ(smart_resize(70, 280, config).first, 56u);
}

TEST(JinaV4Preprocess, OnePixelBecomesAUniformFourTokenGrid) {
  // A single pixel is enlarged to 56 x 56, which is 4 x 4 patches or 4 merged tokens.
  const PixelValues v = preprocess_rgb(uniform(1, 1, 255), {}).value();
  EXPECT_EQ(v.grid_t, 1u);
  EXPECT_EQ(v.grid_h, 4u);
  EXPECT_EQ(v.grid_w, 4u);
  EXPECT_EQ(v.num_patches, 16u);
  // 3 channels * 2 temporal copies * 14 * 14 samples = 1176.
  EXPECT_EQ(v.patch_dim, 1176u);
  ASSERT_EQ(v.pixels.size(), 16u * 1176u);
  // White: (1 - mean) / std per channel; the red plane of every patch starts each row.
  EXPECT_NEAR(v.pixels[0], 1.9303, 1e-4);
  // Sample 195 is the last of the 196 in the first red copy, here in the last patch row.
  EXPECT_NEAR(v.pixels[15 * 1176 + 195], 1.9303, 1e-4);
  // Green starts after both red copies, at 2 * 196 = 392, and has its own mean and deviation.
  EXPECT_NEAR(v.pixels[392], (1.0 - 0.4578275) / 0.2613026, 1e-5);
  const PixelValues black = preprocess_rgb(uniform(1, 1, 0), {}).value();
  EXPECT_NEAR(black.pixels[0], -1.7923, 1e-4);
  ASSERT_ERROR_AND_MOVE(empty, preprocess_rgb(uniform(0, 0, 0), {}));
  EXPECT_EQ(empty.text(), "jina-v4 image: zero-size image");
}

TEST(JinaV4Preprocess, PatchRowsFollowMergeSquaresAndCopiesRepeat) {
  // 56 x 56 is already on the grid: the resize leaves every sample as it was. Red encodes the
  // row, green the column, blue a constant.
  const auto img = picture(56, 56, [](uint32_t y, uint32_t x, uint32_t c) -> uint8_t {
    // The largest sample is 55 * 4 = 220, so the encoding fits a byte and no two rows or columns
    // share a value.
    return c == 0 ? static_cast<uint8_t>(y * 4) : c == 1 ? static_cast<uint8_t>(x * 4) : 100;
  });
  ImagePreprocessConfig config;
  // Factor 1, mean 0 and deviation 1 switch normalisation off, so the patch rows carry the raw
  // samples and can be compared exactly.
  config.rescale_factor = 1.0f;
  config.image_mean = {0, 0, 0};
  config.image_std = {1, 1, 1};
  const PixelValues v = preprocess_rgb(img, config).value();
  ASSERT_EQ(v.num_patches, 16u);
  // Within a patch row the order is channel, temporal copy, y, x. For channel 1, copy 0, y 3, x 5
  // the offset is ((2 + 0) * 14 + 3) * 14 + 5 = 439, and it holds green 5 * 4 = 20.
  auto at = [&](size_t row, size_t c, size_t t, size_t py, size_t px) {
    return v.pixels[row * 1176 + ((c * 2 + t) * 14 + py) * 14 + px];
  };
  // Row 0 is grid (0, 0), row 1 grid (0, 1), row 2 grid (1, 0), row 4 grid (0, 2).
  EXPECT_EQ(at(0, 0, 0, 3, 5), 12.0f);
  EXPECT_EQ(at(0, 1, 0, 3, 5), 20.0f);
  EXPECT_EQ(at(1, 1, 0, 0, 0), 56.0f);
  // Row 2 goes down to image row 14, red 14 * 4 = 56, before the grid moves right: the four
  // patches of a merge square are stored together.
  EXPECT_EQ(at(2, 0, 0, 0, 0), 56.0f);
  EXPECT_EQ(at(2, 1, 0, 0, 0), 0.0f);
  // Row 4 opens the next merge square at image column 28, so green is 28 * 4 = 112.
  EXPECT_EQ(at(4, 1, 0, 0, 0), 112.0f);
  EXPECT_EQ(at(15, 0, 0, 13, 0), 220.0f);  // grid (3, 3), image row 55
  for (size_t i = 0; i < 196; ++i) ASSERT_EQ(v.pixels[196 + i], v.pixels[i]);  // second temporal copy
  EXPECT_EQ(v.pixels[392], 0.0f);  // green of row 0, column 0
  EXPECT_EQ(v.pixels[2 * 392], 100.0f);
}

TEST(JinaV4Preprocess, FourteenBitResizeMatchesTheReference) {
  int checked = 0;
  for (const auto& c : testkit::vision_manifest()["resizes"]) {
    // The manifest also lists resizes with other filters, which this function is not compared
    // against.
    if (c["filter"] != "bicubic") continue;
    const std::string name = c["image"];
    SCOPED_TRACE(name);
    const auto rgb = image::decode_rgb8(testkit::vision_fixture_bytes("images/" + name)).value();
    const uint64_t h = c["height"], w = c["width"];
    const auto out = resize_rgb8_fixed14(rgb.rgb, rgb.height, rgb.width, h, w);
    const auto planes = testkit::vision_fixture_bytes(c["planes"].get<std::string>());
    ASSERT_EQ(planes.size(), out.size());
    std::vector<int> got_planes(planes.size());
    // The resize returns interleaved samples and the fixture holds whole planes, so the output is
    // regrouped by channel before comparing.
    for (size_t ch = 0; ch < 3; ++ch)
      for (size_t i = 0; i < h * w; ++i) got_planes[ch * h * w + i] = out[i * 3 + ch];
    // A sample may differ from the fixture by one level out of 255.
    EXPECT_TRUE(testkit::all_close(got_planes, planes, {.absolute = 1}));
    ++checked;
  }
  // Without this count, a manifest with no bicubic entries would let the test pass with nothing
  // compared.
  EXPECT_GE(checked, 8);
  // Weights are scaled by 2^14 = 16384: 1.0 gives 16384 and 0.25 gives 4096. The middle one lands
  // on -0.5 and becomes -1, so halves round away from zero.
  EXPECT_EQ(quantize_coeffs({{1.0, -0.5 / 16384.0, 0.25}}).front(), (std::vector<int32_t>{16384, -1, 4096}));
}

TEST(JinaV4Preprocess, DecodeFailuresAndTheHeaderCap) {
  const ImagePreprocessConfig config;
  for (const char* name : {"header.gif", "header.webp", "corrupt.png", "bomb_side.png", "bomb_area.png"}) {
    SCOPED_TRACE(name);
    ASSERT_ERROR_AND_MOVE(error, preprocess_image_bytes(testkit::vision_fixture_bytes(std::string("images/") + name), config));
    EXPECT_EQ(error.kind(), Error::Kind::Model);
    // Only the prefix is compared, since the rest of the text differs with the cause.
    EXPECT_TRUE(error.text().starts_with("jina-v4 image decode failed: ")) << error.text();
  }
  // Alpha is dropped, not composited.
  auto rgba = preprocess_image_bytes(testkit::vision_fixture_bytes("images/rgba.png"), config);
  ASSERT_TRUE(rgba.ok()) << rgba.error().display();
  EXPECT_EQ(rgba->grid_h * rgba->grid_w, rgba->num_patches);
}

TEST(JinaV4Preprocess, BadGrids) {
  struct Case {
    uint64_t patch, merge;
    const char* message;
  };
  // Both values divide the resized sides, so a zero has to be caught before the division. The 30 x
  // 30 picture is valid, which leaves the config as the cause.
  const Case cases[] = {
      {14, 0, "jina-v4 patchify: bad grid (0x0) for ps=14 ms=0 from resized 0x0"},
      {0, 2, "jina-v4 patchify: bad grid (0x0) for ps=0 ms=2 from resized 0x0"},
  };
  for (const Case& c : cases) {
    ImagePreprocessConfig config;
    config.patch_size = c.patch;
    config.merge_size = c.merge;
    ASSERT_ERROR_AND_MOVE(error, preprocess_rgb(uniform(30, 30, 9), config));
    EXPECT_EQ(error.text(), c.message);
  }
}

TEST(JinaV4Preprocess, ConfigurationFile) {
  testkit::TempDir none;
  // A folder without the file is no error and yields the defaults.
  const ImagePreprocessConfig defaults = ImagePreprocessConfig::from_model_dir(none.path()).value();
  EXPECT_EQ(defaults.max_pixels, 602112u);
  EXPECT_FLOAT_EQ(defaults.rescale_factor, 1.0f / 255.0f);

  testkit::TempDir dir;
  // Mixes usable and unusable entries to show that each key is judged alone: a bad one falls back
  // to its default and does not reject the file.
  dir.write("preprocessor_config.json", R"({"size": {"shortest_edge": 3136, "longest_edge": 1003520},
    "max_pixels": 602112, "min_pixels": 10, "patch_size": 14.0, "merge_size": 3, "temporal_patch_size": -1,
    "image_mean": [0.1, 0.2], "image_std": [0.5, 0.25, 2], "rescale_factor": 1})");
  const ImagePreprocessConfig c = ImagePreprocessConfig::from_model_dir(dir.path()).value();
  // The edges under "size" win over the top-level keys: 1003520 over 602112, and 3136 over 10.
  EXPECT_EQ(c.max_pixels, 1003520u);
  EXPECT_EQ(c.min_pixels, 3136u);
  // 14.0 is a whole number written as a float and is accepted, while the temporal size of -1 is
  // dropped for the default 2.
  EXPECT_EQ(c.patch_size, 14u);
  EXPECT_EQ(c.merge_size, 3u);
  EXPECT_EQ(c.temporal_patch_size, 2u);
  // Two means cannot cover three channels, so the whole list is ignored; the three deviations are
  // taken, the integer 2 among them.
  EXPECT_EQ(c.image_mean, defaults.image_mean);
  EXPECT_EQ(c.image_std, (std::array<float, 3>{0.5f, 0.25f, 2.0f}));
  EXPECT_EQ(c.rescale_factor, 1.0f);

  testkit::TempDir flat;
  flat.write("preprocessor_config.json", R"({"min_pixels": 100, "max_pixels": 200})");
  const auto f = ImagePreprocessConfig::from_model_dir(flat.path()).value();
  // With no "size" object the top-level keys apply.
  EXPECT_EQ(f.min_pixels, 100u);
  EXPECT_EQ(f.max_pixels, 200u);

  // The folder's numbers decide each image's size: bounded, and in order.
  const struct {
    const char* json;
    const char* message;
  } refused[] = {
      {R"({"max_pixels": 12845057})",
       "jina-v4: preprocessor_config.json max_pixels 12845057 is above the limit of 12845056 pixels per image"},
      {R"({"size": {"longest_edge": 1000000000000}})",
       "jina-v4: preprocessor_config.json size.longest_edge 1000000000000 is above the limit of 12845056 pixels per "
       "image"},
      {R"({"min_pixels": 5000, "max_pixels": 4000})",
       "jina-v4: preprocessor_config.json min_pixels 5000 is above max_pixels 4000"},
  };
  // The first case is one pixel above the limit, the second shows that the limit also covers the
  // nested key, and the third has each bound acceptable alone but in the wrong order.
  for (const auto& c : refused) {
    testkit::TempDir folder;
    folder.write("preprocessor_config.json", c.json);
    ASSERT_ERROR_AND_MOVE(error, ImagePreprocessConfig::from_model_dir(folder.path()));
    EXPECT_EQ(error.kind(), Error::Kind::Config) << c.json;
    EXPECT_EQ(error.text(), c.message);
  }
  testkit::TempDir largest;
  largest.write("preprocessor_config.json", R"({"max_pixels": 12845056})");
  // The limit is inclusive: exactly 12845056 loads.
  EXPECT_EQ(ImagePreprocessConfig::from_model_dir(largest.path()).value().max_pixels, kMaxImagePixels);

  testkit::TempDir bad;
  // Unlike a missing file, one that cannot be parsed is an error, and its message names the path.
  const auto path = bad.write("preprocessor_config.json", "{oops");
  ASSERT_ERROR_AND_MOVE(error, ImagePreprocessConfig::from_model_dir(bad.path()));
  EXPECT_EQ(error.kind(), Error::Kind::Config);
  EXPECT_TRUE(error.text().starts_with("jina-v4: malformed preprocessor_config.json at " + path.string() + ": "));
}

}  // namespace
}  // namespace tessel::models::jina_v4
