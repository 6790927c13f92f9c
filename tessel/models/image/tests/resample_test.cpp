/*
 * Tests the coefficients on small axes whose windows and weights can be worked out by hand, then
 * whole triangle resizes against stored reference pixels. The resize test goes through
 * decode_image and to_rgb8 as well, so a fault in either shows up here too.
 */
#include "tessel/models/image/resample.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testkit/all_close.h"
#include "testkit/vision_fixtures.h"

namespace tessel::models::image {
namespace {

TEST(AxisCoeffs, BicubicShrinkByTwo) {
  const AxisCoeffs c = axis_coeffs(4, 2, Filter::Bicubic);
  ASSERT_EQ(c.bounds.size(), 2u);
  EXPECT_EQ(c.bounds[0], (std::pair<uint64_t, uint64_t>{0, 4}));
  EXPECT_EQ(c.bounds[1], (std::pair<uint64_t, uint64_t>{0, 4}));
  const double expected[] = {0.45867768595041325, 0.45867768595041325, 0.11983471074380166, -0.0371900826446281};
  ASSERT_EQ(c.weights[0].size(), 4u);
  ASSERT_EQ(c.weights[1].size(), 4u);
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_DOUBLE_EQ(c.weights[0][k], expected[k]);
    EXPECT_DOUBLE_EQ(c.weights[1][k], expected[3 - k]);
  }
}

TEST(AxisCoeffs, EmptyForNoOutput) {
  const AxisCoeffs c = axis_coeffs(5, 0, Filter::Triangle);
  EXPECT_TRUE(c.bounds.empty());
  EXPECT_TRUE(c.weights.empty());
}

TEST(AxisCoeffs, TriangleSupportWidensWhenShrinking) {
  const AxisCoeffs up = axis_coeffs(4, 8, Filter::Triangle);
  for (const auto& [start, count] : up.bounds) EXPECT_LE(count, 3u);
  const AxisCoeffs down = axis_coeffs(12, 3, Filter::Triangle);
  ASSERT_EQ(down.bounds.size(), 3u);
  // Scale 4 widens the support to 4; the middle output is centred at 6, so its window runs from 2
  // up to but not including 10.
  EXPECT_EQ(down.bounds[1], (std::pair<uint64_t, uint64_t>{2, 8}));
  double sum = 0;
  for (double w : down.weights[1]) sum += w;
  EXPECT_DOUBLE_EQ(sum, 1.0);
}

TEST(Resize, TriangleMatchesTheReferenceWithinTwo) {
  int checked = 0;
  for (const auto& c : testkit::vision_manifest()["resizes"]) {
    if (c["filter"] != "triangle") continue;
    const std::string name = c["image"];
    SCOPED_TRACE(name);
    const DecodedImage decoded = decode_image(testkit::vision_fixture_bytes("images/" + name)).value();
    const uint32_t h = c["height"], w = c["width"];
    const RgbImage out = to_rgb8(resize(decoded, w, h, Filter::Triangle));
    const std::vector<uint8_t> planes = testkit::vision_fixture_bytes(c["planes"].get<std::string>());
    ASSERT_EQ(planes.size(), size_t{h} * w * 3);
    ASSERT_EQ(out.rgb.size(), planes.size());
    // The reference holds each channel as a whole plane, so the interleaved result is rearranged
    // before comparing.
    std::vector<uint8_t> got_planes(planes.size());
    for (size_t ch = 0; ch < 3; ++ch)
      for (size_t i = 0; i < size_t{h} * w; ++i) got_planes[ch * h * w + i] = out.rgb[i * 3 + ch];
    EXPECT_TRUE(testkit::all_close(got_planes, planes, {.absolute = 2}));
    ++checked;
  }
  // Fails if the manifest offers too few triangle cases, since the others are skipped silently.
  EXPECT_GE(checked, 6);
}

}  // namespace
}  // namespace tessel::models::image
