/*
 * Checks the conversions between 32-bit floats and the two 16-bit formats, f16 and bf16.
 * Hand-worked tables cover ties, subnormals and overflow. An exhaustive pass over the f16 patterns
 * and a random pass over floats then compare the f16 results with the compiler's own _Float16.
 */
#include "common/half.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

namespace common {
namespace {

TEST(Half, RoundsToNearestEven) {
  struct Case {
    float in;
    uint16_t bf16;
    uint16_t f16;
  };
  // A bf16 is the upper half of the float's bits, rounded. 0x3F818000 leaves a remainder of
  // 0x8000, exactly half, and 0x3F81 is odd, so it becomes 0x3F82. The f16 keeps ten mantissa
  // bits, so the same input fits without rounding as 0x3C0C.
  const Case cases[] = {
      {1.0f, 0x3F80, 0x3C00},
      {-2.5f, 0xC020, 0xC100},
      {0.0f, 0x0000, 0x0000},
      // Halfway between two bf16 values: even mantissa kept (1.0), odd one rounded up.
      {std::bit_cast<float>(0x3F808000u), 0x3F80, 0x3C04},
      {std::bit_cast<float>(0x3F818000u), 0x3F82, 0x3C0C},
      {65504.0f, 0x4780, 0x7BFF},
      {65520.0f, 0x4780, 0x7C00},  // rounds past the largest half: infinity
      {std::ldexp(1.0f, -24), 0x3380, 0x0001},  // smallest subnormal half
      {std::ldexp(1.0f, -25), 0x3300, 0x0000},  // halfway to it: ties to even (zero)
      {std::numeric_limits<float>::infinity(), 0x7F80, 0x7C00},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f32_to_bf16(c.in), c.bf16) << c.in;
    EXPECT_EQ(f32_to_f16(c.in), c.f16) << c.in;
  }
  EXPECT_TRUE(std::isnan(bf16_to_f32(f32_to_bf16(NAN))));
  EXPECT_TRUE(std::isnan(f16_to_f32(f32_to_f16(NAN))));
  // 0x7C00 is infinity, so the loop samples finite non-negative halves; each must return to its
  // own bits.
  for (uint32_t h = 0; h < 0x7C00; h += 7) EXPECT_EQ(f32_to_f16(f16_to_f32(static_cast<uint16_t>(h))), h);
}

TEST(Half, ReadsHalfAndBfloat16Exactly) {
  EXPECT_EQ(f16_to_f32(0x3C00), 1.0f);
  EXPECT_EQ(f16_to_f32(0xC000), -2.0f);
  EXPECT_EQ(f16_to_f32(0x7BFF), 65504.0f);
  EXPECT_EQ(f16_to_f32(0x0001), std::ldexp(1.0f, -24));
  EXPECT_EQ(f16_to_f32(0x8000), -0.0f);
  EXPECT_TRUE(std::isinf(f16_to_f32(0x7C00)));
  EXPECT_EQ(bf16_to_f32(0x3F80), 1.0f);
  EXPECT_EQ(bf16_to_f32(0xC040), -3.0f);
}

TEST(Half, HandWorkedHalfConversions) {
  struct Case {
    float value;
    uint16_t bits;
  };
  // Subnormal halves count in steps of 2^-24. 0x1.8p-24 is 1.5 steps and ties to the even 2;
  // 0x1.ffcp-15 is 1023.5 steps and ties to 1024, which is 0x0400, the smallest normal half.
  const Case to_half[] = {
      {1.0f, 0x3C00},        {65504.0f, 0x7BFF},   {65520.0f, 0x7C00},   {0x1p-24f, 0x0001},
      {0x1p-25f, 0x0000},    {0x1.8p-24f, 0x0002}, {-0.0f, 0x8000},      {-4.0f, 0xC400},
      {0x1p-14f, 0x0400},    {1e10f, 0x7C00},      {-1e-10f, 0x8000},    {0x1.ffcp-15f, 0x0400},
  };
  for (const auto& c : to_half) EXPECT_EQ(f32_to_f16(c.value), c.bits) << c.value;
  EXPECT_EQ(f16_to_f32(0x0001), 0x1p-24f);
  EXPECT_EQ(f16_to_f32(0xFC00), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(f16_to_f32(0x3C00), 1.0f);
  EXPECT_TRUE(std::isnan(f16_to_f32(0x7E00)));
  // A NaN never turns into infinity, even with its payload only in the low bits.
  EXPECT_EQ(f32_to_f16(std::bit_cast<float>(0x7F800001u)) & 0x7C00, 0x7C00);
  // All exponent bits set with a zero mantissa would mean infinity, so some mantissa bit has to
  // survive.
  EXPECT_NE(f32_to_f16(std::bit_cast<float>(0x7F800001u)) & 0x03FF, 0);
}

TEST(Half, AgreesWithTheCompilersConversion) {
  // The counter is wider than 16 bits because a uint16_t would wrap before reaching 0x10000 and
  // the loop would not end.
  for (uint32_t h = 0; h < 0x10000; ++h) {
    const float f = f16_to_f32(static_cast<uint16_t>(h));
    if (std::isnan(f)) continue;
    ASSERT_EQ(f, static_cast<float>(std::bit_cast<_Float16>(static_cast<uint16_t>(h)))) << std::hex << h;
    ASSERT_EQ(f32_to_f16(f), h) << std::hex << h;
  }
  std::mt19937 rng(5);
  // The mask keeps the random sign and mantissa, and the exponent field is drawn from 95 to 149,
  // that is 2^-32 to 2^22. Halves span 2^-24 to just under 2^16, so both ends are overrun.
  for (int i = 0; i < 2000000; ++i) {
    // Exponents around the half-precision range, including the subnormal and overflow edges.
    const uint32_t bits = (rng() & 0x807FFFFFu) | ((95 + rng() % 55) << 23);
    const float f = std::bit_cast<float>(bits);
    ASSERT_EQ(f32_to_f16(f), std::bit_cast<uint16_t>(static_cast<_Float16>(f))) << std::hex << bits;
  }
}

}  // namespace
}  // namespace common
