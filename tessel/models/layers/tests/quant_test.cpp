/*
 * Checks how mode names map to quantization modes and how one tensor's parameters follow from the
 * defaults, the overrides and whether it has biases. An override is applied first, and the
 * resulting mode is then tested against the biases, so either source can cause a conflict.
 */
#include "tessel/models/layers/quant.h"

#include <gtest/gtest.h>

namespace {

using namespace tessel::models::layers;

TEST(QuantMode, FromTextIsExact) {
  // Matching is case-sensitive, and unknown or empty text falls back to Affine.
  const std::pair<const char*, QuantMode> cases[] = {
      {"mxfp8", QuantMode::Mxfp8}, {"mxfp4", QuantMode::Mxfp4}, {"nvfp4", QuantMode::Nvfp4}, {"affine", QuantMode::Affine},
      {"MXFP8", QuantMode::Affine}, {"mxfp6", QuantMode::Affine}, {"", QuantMode::Affine},
  };
  for (const auto& [text, mode] : cases) EXPECT_EQ(quant_mode_from(text), mode) << text;
  EXPECT_EQ(quant_mode_text(QuantMode::Nvfp4), "nvfp4");
}

TEST(ResolveQuant, OverridesAndBiases) {
  const std::map<std::string, QuantParams> overrides = {{"lm_head", {"mxfp8", 32, 8}}, {"model.embed", {"", 128, 6}}};
  struct Case {
    const char* name;
    bool has_biases;
    QuantParams defaults;
    std::string mode;  // "!" marks a failure
    int32_t group_size;
    int32_t bits;
  };
  // With biases, an empty mode resolves to "affine" and a non-affine one fails; without biases an
  // empty mode stays empty. "model.embed" takes 128 and 6 from its override, whose empty mode
  // becomes "affine" instead of inheriting "mxfp4".
  const Case cases[] = {
      {"x", false, {"mxfp4", 32, 4}, "mxfp4", 32, 4},
      {"x", true, {"mxfp4", 32, 4}, "!", 0, 0},
      {"x", true, {"", 64, 4}, "affine", 64, 4},
      {"x", false, {"", 64, 4}, "", 64, 4},
      {"lm_head", false, {"affine", 64, 4}, "mxfp8", 32, 8},
      {"lm_head", true, {"affine", 64, 4}, "!", 0, 0},
      {"model.embed", true, {"mxfp4", 64, 4}, "affine", 128, 6},
      {"LM_HEAD", false, {"affine", 64, 4}, "affine", 64, 4},
  };
  for (const auto& c : cases) {
    auto r = resolve_quant(c.name, c.has_biases, c.defaults, overrides);
    if (c.mode == "!") {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().kind(), tessel::Error::Kind::Loader);
      // A failed result holds no parameters, so the value checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->mode, c.mode) << c.name;
    EXPECT_EQ(r->group_size, c.group_size) << c.name;
    EXPECT_EQ(r->bits, c.bits) << c.name;
  }
  // The error text is compared whole, so rewording the message breaks this test.
  auto r = resolve_quant("blk.0", true, {"mxfp4", 32, 4}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "config quant mode 'mxfp4' for 'blk.0' contradicts the .biases sibling: affine biases cannot decode under mxfp4");
}

}  // namespace
