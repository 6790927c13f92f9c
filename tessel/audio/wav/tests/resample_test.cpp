#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

#include "tessel/audio/resample.h"

namespace tessel::audio {
namespace {

std::vector<float> tone(double hz, uint32_t rate, size_t n, double amplitude) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = float(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / rate));
  return x;
}

// The amplitude of one frequency in the middle second of y (16 kHz), through a Hann window,
// in dB against `reference`.
double level_db(const std::vector<float>& y, double hz, double reference) {
  const size_t n = 8000, from = (y.size() - n) / 2;
  std::complex<double> sum = 0;
  double weights = 0;
  for (size_t i = 0; i < n; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(n));
    sum += w * double(y[from + i]) * std::polar(1.0, -2 * std::numbers::pi * hz * double(i) / kSpeechSampleRate);
    weights += w;
  }
  return 20 * std::log10(2 * std::abs(sum) / weights / reference);
}

// What lies above 8 kHz is filtered out instead of folding into the speech band: a 12 kHz
// tone at 48 kHz would come back as a 4 kHz one at full level from plain interpolation.
TEST(ResampleTo16k, ToneAboveTheNewNyquistDoesNotAlias) {
  struct Case {
    uint32_t rate;
    double hz, alias_hz;
  };
  for (const Case& c : {Case{48000, 12000, 4000}, Case{44100, 12000, 4000}, Case{48000, 9000, 7000},
                        Case{96000, 20000, 4000}}) {
    SCOPED_TRACE(testing::Message() << c.hz << " Hz at " << c.rate);
    const std::vector<float> y = resample_to_16k(tone(c.hz, c.rate, 2 * c.rate, 0.5), c.rate);
    ASSERT_GE(y.size(), 31000u);
    EXPECT_LT(level_db(y, c.alias_hz, 0.5), -80.0);
    // Nothing else of it is left either.
    double energy = 0;
    for (size_t i = 1000; i + 1000 < y.size(); ++i) energy += double(y[i]) * y[i];
    EXPECT_LT(10 * std::log10(energy / double(y.size() - 2000) / 0.125), -80.0);
  }
}

// Speech frequencies pass at their level and in time: the output is the same tone sampled at
// 16 kHz, the filter's delay taken out.
TEST(ResampleTo16k, TheSpeechBandPassesAlignedAndAtItsLevel) {
  for (uint32_t rate : {8000u, 22050u, 44100u, 48000u}) {
    for (double hz : {440.0, 3000.0}) {
      SCOPED_TRACE(testing::Message() << hz << " Hz at " << rate);
      const size_t n = 2 * rate;
      const std::vector<float> y = resample_to_16k(tone(hz, rate, n, 0.5), rate);
      EXPECT_NEAR(double(y.size()), double(n) * 16000.0 / rate, 1.0);
      const std::vector<float> want = tone(hz, 16000, y.size(), 0.5);
      for (size_t i = 200; i + 200 < y.size(); ++i) ASSERT_NEAR(y[i], want[i], 5e-3) << "sample " << i;
    }
  }
}

TEST(ResampleTo16k, CopiesEmptiesAndPieces) {
  const std::vector<float> x = {0.1f, -0.7f, 0.33f};
  EXPECT_EQ(resample_to_16k(x, 16000), x);
  EXPECT_TRUE(resample_to_16k({}, 44100).empty());
  EXPECT_TRUE(resample_to_16k(x, 0).empty());
  EXPECT_EQ(resample_to_16k(std::vector<float>(48000, 0.0f), 48000).size(), 16000u);

  // Pushed in uneven pieces, the stream comes out as the whole input at once.
  const std::vector<float> voice = tone(523.0, 44100, 44100, 0.3);
  const std::vector<float> whole = resample_to_16k(voice, 44100);
  Resampler pieces(44100);
  std::vector<float> out;
  for (size_t at = 0, step = 1; at < voice.size(); at += step, step = step * 3 % 977 + 1)
    pieces.push(std::span(voice).subspan(at, std::min(step, voice.size() - at)), out);
  pieces.finish(out);
  ASSERT_EQ(out.size(), whole.size());
  for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], whole[i], 1e-6) << "sample " << i;
}

}  // namespace
}  // namespace tessel::audio
