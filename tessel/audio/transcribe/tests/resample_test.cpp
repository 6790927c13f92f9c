/*
 * Holds resample_to_16k to its output length and to the exact bits of its linear interpolation,
 * first on a table of short inputs and then on a 44.1 kHz ramp.
 */
#include <gtest/gtest.h>

#include <bit>

#include "tessel/audio/resample.h"

namespace tessel::audio {
namespace {

TEST(ResampleTo16k, LinearInterpolationWithItsExactRounding) {
  const float s0 = 0.1f, s1 = -0.7f, s2 = 0.33f;
  struct Case {
    const char* name;
    std::vector<float> in;
    uint32_t rate;
    std::vector<float> out;
  };
  // The output length is the input length x 16000 / rate, rounded: 3 samples at 8 kHz give 6, 1 at
  // 44.1 kHz gives 0.36 and so none, 2 give 0.73 and so one. In the first case the sixth output
  // falls at input position 2.5, past the last sample, so s2 is repeated.
  const Case cases[] = {
      {"8 kHz doubles, halfway values between", {s0, s1, s2}, 8000,
       {s0, s0 + (s1 - s0) * 0.5f, s1, s1 + (s2 - s1) * 0.5f, s2, s2}},
      {"16 kHz is a copy", {s0, s1, s2}, 16000, {s0, s1, s2}},
      {"no samples", {}, 44100, {}},
      {"1 sample at 44.1 kHz rounds to none", {s0}, 44100, {}},
      {"2 samples at 44.1 kHz round to one", {s0, s1}, 44100, {s0}},
      {"a rate of 0 gives nothing", {s0, s1}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> got = resample_to_16k(c.in, c.rate);
    ASSERT_EQ(got.size(), c.out.size());
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(c.out[i])) << "sample " << i;
  }
  EXPECT_EQ(resample_to_16k(std::vector<float>(48000, 0.25f), 48000).size(), 16000u);
  // 44100 -> 16000: the weight is a double fraction taken to single precision before the blend.
  const std::vector<float> ramp = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
  const std::vector<float> got = resample_to_16k(ramp, 44100);
  ASSERT_EQ(got.size(), 2u);  // 2.176... rounds to 2
  // p is the input position of output 1, 2.75625, so the result blends samples 2 and 3 with weight
  // 0.75625.
  const double p = 1.0 / (16000.0 / 44100.0);
  EXPECT_EQ(got[1], 2.0f + (3.0f - 2.0f) * float(p - 2.0));
}

}  // namespace
}  // namespace tessel::audio
