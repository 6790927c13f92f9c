/*
 * Checks decoding against stored fixtures: accepted pictures must match the manifest's dimensions
 * and format and the expected RGB bytes exactly, and refused ones must give the right message.
 * Hand-made byte strings cover input with no known signature, and sample_to_u8 is tested at its
 * rounding boundaries.
 */
#include "tessel/models/image/decode.h"

#include <gtest/gtest.h>

#include "testkit/vision_fixtures.h"

namespace tessel::models::image {
namespace {

TEST(DecodeImage, ReadsEveryFixtureAsItsGeneratorDid) {
  const auto& images = testkit::vision_manifest()["images"];
  // Keeps a short or empty manifest from passing the loop below without testing much.
  ASSERT_GE(images.size(), 10u);
  for (const auto& c : images) {
    const std::string name = c["image"];
    SCOPED_TRACE(name);
    auto decoded = decode_image(testkit::vision_fixture_bytes("images/" + name));
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(decoded->height, c["height"].get<uint32_t>());
    EXPECT_EQ(decoded->width, c["width"].get<uint32_t>());
    EXPECT_EQ(decoded->channels, c["channels"].get<int>());
    EXPECT_EQ(decoded->bit_depth, c["bit_depth"].get<int>());
    EXPECT_EQ(to_rgb8(*decoded).rgb, testkit::vision_fixture_bytes("decoded/" + name + ".rgb"));
  }
}

// The two oversized pictures separate the caps: 20000x4 is only 80,000 pixels but too wide, while
// 9000x9000 has allowed sides and 81,000,000 pixels. For corrupt files only the prefix is
// compared, as the rest is the library's own wording.
TEST(DecodeImage, RefusesWhatItCannotOrMustNotDecode) {
  struct Case {
    const char* file;
    const char* message;  // the start of the refusal
  };
  const Case cases[] = {
      {"images/corrupt.png", "PNG: "},
      {"images/corrupt.jpg", "JPEG: "},
      {"images/header.gif", "unsupported image format GIF (only JPEG and PNG are accepted)"},
      {"images/header.webp", "unsupported image format WebP (only JPEG and PNG are accepted)"},
      {"images/bomb_side.png", "image 20000x4 exceeds the side limit of 16384 pixels"},
      {"images/bomb_area.png", "image 9000x9000 exceeds the limit of 67108864 pixels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto decoded = decode_image(testkit::vision_fixture_bytes(c.file));
    ASSERT_FALSE(decoded.ok());
    EXPECT_TRUE(decoded.error().starts_with(c.message)) << decoded.error();
  }
  // Empty input, a JPEG signature one byte short of the three required, and 64 bytes that match no
  // signature.
  for (std::vector<uint8_t> bytes : {std::vector<uint8_t>{}, std::vector<uint8_t>{0xFF, 0xD8}, std::vector<uint8_t>(64, 'x')}) {
    auto decoded = decode_image(bytes);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error(), "unrecognised image format (only JPEG and PNG are accepted)");
  }
}

// 128 / 257 is just under one half and 129 / 257 just over, so they fall on either side of the
// rounding step.
TEST(DecodeImage, SixteenBitSamplesRoundToTheNearestByte) {
  EXPECT_EQ(sample_to_u8(0, 16), 0);
  EXPECT_EQ(sample_to_u8(128, 16), 0);
  EXPECT_EQ(sample_to_u8(129, 16), 1);
  EXPECT_EQ(sample_to_u8(257 * 200, 16), 200);
  EXPECT_EQ(sample_to_u8(65535, 16), 255);
  EXPECT_EQ(sample_to_u8(77, 8), 77);
}

}  // namespace
}  // namespace tessel::models::image
