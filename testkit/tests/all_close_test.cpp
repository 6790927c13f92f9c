/*
 * Pins the contract of all_close: which differences pass, what the message says on success and
 * failure, and which argument types it accepts. A table drives the pass or fail verdicts, and
 * separate tests compare messages word for word, so rewording a message in the implementation
 * breaks them.
 */
#include "testkit/all_close.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(AllClose, PassesAndFailsOnTheBoundEachToleranceSets) {
  struct Case {
    const char* name;
    std::vector<float> got, want;
    // The allowed difference adds both parts. With absolute 0.1, relative 0.1 and want 2 it is 0.1
    // + 0.1 * 2 = 0.3, so 2.25 passes and 2.35 fails. The floor stands in for a small want: 0.05 *
    // 1 admits 0.01 against 0.
    testkit::Tolerance tolerance;
    // Non-finite values expect false even when both sides match, however wide the tolerance.
    bool close;
  } cases[] = {
      {"equal", {1, 2, 3}, {1, 2, 3}, {}, true},
      {"inside absolute", {1.05f, 2}, {1, 2}, {.absolute = 0.1}, true},
      {"outside absolute", {1.2f, 2}, {1, 2}, {.absolute = 0.1}, false},
      {"relative grows with want", {101, 1}, {100, 1}, {.relative = 0.02}, true},
      {"relative is tight near zero", {0.01f}, {0}, {.relative = 0.5}, false},
      {"floor widens near zero", {0.01f}, {0}, {.relative = 0.05, .floor = 1}, true},
      {"absolute plus relative", {2.25f}, {2}, {.absolute = 0.1, .relative = 0.1}, true},
      {"just past absolute plus relative", {2.35f}, {2}, {.absolute = 0.1, .relative = 0.1}, false},
      {"empty", {}, {}, {}, true},
      {"sizes differ", {1, 2}, {1}, {.absolute = 10}, false},
      {"NaN got", {1, kNan, 3}, {1, 2, 3}, {.absolute = 1e9}, false},
      {"NaN want", {1, 2}, {kNan, 2}, {.absolute = 1e9}, false},
      {"NaN both", {kNan}, {kNan}, {.absolute = 1e9}, false},
      {"inf got", {kInf}, {1}, {.relative = 1e9}, false},
      {"inf want against a relative bound", {1}, {kInf}, {.relative = 1}, false},
      {"inf both", {-kInf}, {-kInf}, {.absolute = 1}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(bool(testkit::all_close(c.got, c.want, c.tolerance)), c.close) << c.name;
}

TEST(AllClose, NamesTheWorstElementAndHowManyAreOut) {
  const std::vector<float> want = {0, 1, 2, 3, 4};
  // Indices 1 and 3 are out, by 0.5 and 2; index 4 is off by about 0.01 and stays within 0.1.
  const std::vector<double> got = {0, 1.5, 2, 5, 4.01};
  const auto result = testkit::all_close(got, want, {.absolute = 0.1});
  ASSERT_FALSE(result);
  EXPECT_EQ(std::string(result.message()),
            "2 of 5 values beyond tolerance (absolute 0.1, relative 0); worst at index 3: got 5, want 3, "
            "difference 2 where 0.1 is allowed");
}

TEST(AllClose, ANonFiniteValueIsNamedWhereverTheWorstDifferenceIs) {
  // Index 0 is off by 100, yet the NaN at index 2 must be the one reported.
  const std::vector<float> got = {100, 1, kNan};
  const std::vector<float> want = {0, 1, 2};
  const auto result = testkit::all_close(got, want, {.absolute = 0.1});
  ASSERT_FALSE(result);
  EXPECT_EQ(std::string(result.message()), "non-finite value at index 2: got nan, want 2");
  EXPECT_EQ(std::string(testkit::all_close(std::vector<int>{1}, std::vector<double>{-kInf}, {}).message()),
            "non-finite value at index 0: got 1, want -inf");
}

TEST(AllClose, TakesIntegersSpansAndBracedLists) {
  const std::vector<uint8_t> pixels = {10, 200, 31};
  // Each element differs by exactly 1, so the bound is inclusive. In unsigned byte arithmetic 10 -
  // 11 would wrap to 255 and fail.
  EXPECT_TRUE(testkit::all_close(pixels, {11, 199, 30}, {.absolute = 1}));
  EXPECT_FALSE(testkit::all_close(pixels, {12, 200, 31}, {.absolute = 1}));
  const float raw[] = {0.5f, 0.25f};
  EXPECT_TRUE(testkit::all_close(std::span<const float>(raw, 2), {0.5, 0.25}, {}));
  EXPECT_EQ(std::string(testkit::all_close(pixels, pixels, {.absolute = 1}).message()),
            "3 values within tolerance (absolute 1, relative 0)");
}

}  // namespace
