/*
 * Pins the text that the float formatters produce. One form keeps a fraction or an exponent so the
 * text still reads as a float, the plain form never uses an exponent, and json_number replaces
 * what JSON cannot hold. Random bit patterns then show that the text parses back to the same
 * number.
 */
#include "common/float_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

namespace common {
namespace {

TEST(FloatFormat, JsonFormsOfDoubles) {
  struct Case {
    double value;
    const char* text;
  };
  // The rows straddle the switches to exponent form: 1e15 and 0.00001 are written out, 1e16 and
  // 1e-6 are not. The last two are the smallest subnormal and the largest finite double.
  const Case cases[] = {
      {0.0, "0.0"},       {-0.0, "-0.0"},         {1.0, "1.0"},         {100.0, "100.0"},
      {0.1, "0.1"},       {-2.5, "-2.5"},         {1e15, "1000000000000000.0"},
      {1e16, "1e16"},     {1.5e17, "1.5e17"},     {0.0001, "0.0001"},   {0.00001, "0.00001"}, {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"}, {123456.789, "123456.789"}, {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.value), c.text) << c.text;
}

TEST(FloatFormat, JsonFormsOfFloatsUseFloatDigits) {
  // Widened to double first, 0.9f would print as 0.8999999761581421.
  EXPECT_EQ(format_f32(0.9f), "0.9");
  EXPECT_EQ(format_f32(0.1f), "0.1");
  EXPECT_EQ(format_f32(1.0f), "1.0");
  EXPECT_EQ(format_f32(16777216.0f), "16777216.0");
  // Floats change to an exponent earlier than doubles, which still write 1e15 in full.
  EXPECT_EQ(format_f32(1e13f), "1e13");
  EXPECT_EQ(format_f32(3.4028235e38f), "3.4028235e38");
  EXPECT_EQ(format_f32(1e-6f), "1e-6");
}

TEST(FloatFormat, NonFiniteAndPlainForms) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(format_f64(inf), "inf");
  EXPECT_EQ(format_f64(-inf), "-inf");
  EXPECT_EQ(format_f64(std::nan("")), "NaN");
  // JSON has no infinity or NaN, so both become null.
  EXPECT_EQ(json_number(-inf), "null");
  EXPECT_EQ(json_number(std::numeric_limits<float>::quiet_NaN()), "null");
  EXPECT_EQ(json_number(0.25f), "0.25");

  EXPECT_EQ(format_f64_plain(1.0), "1");
  EXPECT_EQ(format_f64_plain(0.5), "0.5");
  EXPECT_EQ(format_f64_plain(1e20), "100000000000000000000");
  EXPECT_EQ(format_f64_plain(1.5e-7), "0.00000015");
  EXPECT_EQ(format_f64_plain(-0.0), "-0");
  EXPECT_EQ(format_f32_plain(0.9f), "0.9");
}

TEST(FloatFormat, EveryFormReadsBackExactly) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // Random bits rather than random values reach the whole exponent range, and the fixed seed
    // repeats the same run.
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // NaN never equals itself, so the comparison below would fail for it.
    if (!std::isfinite(d)) continue;
    ASSERT_EQ(std::strtod(format_f64(d).c_str(), nullptr), d) << format_f64(d);
    ASSERT_EQ(std::strtod(format_f64_plain(d).c_str(), nullptr), d);
    uint32_t fbits = static_cast<uint32_t>(bits);
    float f;
    std::memcpy(&f, &fbits, sizeof f);
    if (!std::isfinite(f)) continue;
    ASSERT_EQ(std::strtof(format_f32(f).c_str(), nullptr), f) << format_f32(f);
  }
}

}  // namespace
}  // namespace common
