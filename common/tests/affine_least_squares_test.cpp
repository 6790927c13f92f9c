/*
 * Tests a least-squares grid fit whose scale and bias are rounded to bf16, measured against the
 * plain min/max fit. Groups built from fixed seeds, and a few special ones, go through both fits,
 * and the squared errors are compared. The new fit may not be worse in any case, and must be
 * clearly better where a case says so. Groups of equal values and groups without a finite range
 * have tests of their own.
 */
#include "common/affine_least_squares.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "common/half.h"

namespace common::affine {
namespace {

// Inputs are rounded first, so they are values that bf16 can hold and the error measured comes
// from the grid alone.
std::vector<float> bf16_values(std::vector<float> values) {
  for (float& v : values)
    if (!std::isnan(v)) v = bf16_stored(v);
  return values;
}

// The seed makes a group the same on each run with a given standard library.
std::vector<float> normal_group(size_t count, uint32_t seed, float sigma) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, sigma);
  std::vector<float> out(count);
  for (float& v : out) v = normal(rng);
  return bf16_values(out);
}

// The squared error of the min/max grid as the old writer stored it: codes picked on the grid
// before its scale and bias were rounded to bf16.
double min_max_stored_error(const std::vector<float>& values, float levels) {
  const GroupGrid grid = fit_group(values.data(), values.size(), levels);
  const GroupGrid stored{bf16_stored(grid.scale), bf16_stored(grid.bias)};
  double sum = 0;
  for (float v : values) {
    if (std::isnan(v)) continue;
    // Codes come from the unrounded grid but are decoded with the rounded one, so the error
    // includes the mismatch between the two.
    const double d = double(v) - double(stored.bias + float(code_on(grid, v, levels)) * stored.scale);
    sum += d * d;
  }
  return sum;
}

// One group of values, tried at both level counts.
struct Case {
  const char* name;
  std::vector<float> values;
  bool improves;  // the min/max grid leaves error the search finds a way around
};

std::vector<Case> cases() {
  std::vector<float> outlier = normal_group(64, 2, 0.02f);
  // Twenty times the group's sigma of 0.02, so this single value stretches the min/max range far
  // beyond the rest.
  outlier[17] = 0.4f;
  std::vector<float> with_nan = normal_group(32, 3, 0.05f);
  with_nan[5] = NAN;
  with_nan[30] = NAN;
  std::vector<float> tiny(64);
  // bf16 stores 7 fraction bits, so 2^-7 is its step just above 1. The group holds only three
  // neighbouring values: 1, 1.0078125 and 1.015625.
  for (size_t i = 0; i < tiny.size(); ++i) tiny[i] = bf16_stored(1.0f + float(i % 3) * 0x1p-7f);
  return {
      {"random, 64", normal_group(64, 1, 0.03f), true},
      {"random, 32", normal_group(32, 4, 1.5f), true},
      {"an outlier", outlier, true},
      {"NaN among them", with_nan, true},
      {"all equal", std::vector<float>(64, -0.3125f), false},
      {"tiny range", tiny, false},
  };
}

TEST(AffineLeastSquares, NoMoreErrorThanTheMinMaxGridAsStored) {
  for (const Case& c : cases()) {
    // The number is the highest code, so these are grids of 16 and 256 codes.
    for (float levels : {15.0f, 255.0f}) {
      SCOPED_TRACE(std::string(c.name) + ", levels " + std::to_string(int(levels)));
      const GroupGrid grid = fit_group_least_squares(c.values.data(), c.values.size(), levels, bf16_stored);
      ASSERT_TRUE(std::isfinite(grid.scale) && grid.scale != 0.0f && std::isfinite(grid.bias));
      // Already what bf16 keeps: writing it loses nothing more.
      EXPECT_EQ(grid.scale, bf16_stored(grid.scale));
      EXPECT_EQ(grid.bias, bf16_stored(grid.bias));
      const double fitted = stored_error(grid, c.values.data(), c.values.size(), levels);
      const double plain = min_max_stored_error(c.values, levels);
      ASSERT_FALSE(std::isnan(fitted) || std::isnan(plain));
      EXPECT_LE(fitted, plain);
      // At 255 levels the bf16 scale's rounding is most of the min/max grid's error.
      if (c.improves) {
        // Asks for at least 5 percent less error, so a difference from float noise does not count
        // as an improvement.
        EXPECT_LT(fitted, plain * 0.95) << "fitted " << fitted << ", min/max " << plain;
      }
      for (float v : c.values) {
        const uint32_t code = code_on(grid, v, levels);
        EXPECT_LE(code, uint32_t(levels));
        if (std::isnan(v)) {
          EXPECT_EQ(code, 0u);
        }
      }
    }
  }
}

TEST(AffineLeastSquares, EqualValuesDecodeExactly) {
  const std::vector<float> values = {0.75f, NAN, 0.75f, 0.75f};
  for (float levels : {15.0f, 255.0f}) {
    const GroupGrid grid = fit_group_least_squares(values.data(), values.size(), levels, bf16_stored);
    // 0.75 is exact in bf16, so an exact answer exists, and the NaN in the group must not disturb
    // it.
    EXPECT_EQ(grid.bias + float(code_on(grid, 0.75f, levels)) * grid.scale, 0.75f);
  }
}

// Nothing to fit: the min/max grid's answer, rounded as stored.
TEST(AffineLeastSquares, GroupsWithoutAFiniteRangeKeepTheMinMaxGrid) {
  const std::vector<std::vector<float>> groups = {{NAN, NAN, NAN, NAN}, {1.0f, INFINITY, -2.0f, 0.5f}};
  for (const auto& values : groups) {
    const GroupGrid plain = fit_group(values.data(), values.size(), 15.0f);
    const GroupGrid grid = fit_group_least_squares(values.data(), values.size(), 15.0f, bf16_stored);
    // NaN is not equal to itself, so the scales are first compared on being NaN and by value only
    // when they are numbers.
    EXPECT_EQ(std::isnan(grid.scale), std::isnan(plain.scale));
    if (!std::isnan(plain.scale)) {
      EXPECT_EQ(grid.scale, bf16_stored(plain.scale));
    }
    EXPECT_EQ(grid.bias, bf16_stored(plain.bias));
  }
}

}  // namespace
}  // namespace common::affine
