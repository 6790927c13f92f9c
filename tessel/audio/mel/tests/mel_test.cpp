#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <fstream>
#include <numbers>

#include "tessel/audio/mel.h"

namespace tessel::audio {
namespace {

TEST(MelWindow, PeriodicHann) {
  const std::vector<float> w = mel_window();
  ASSERT_EQ(w.size(), 400u);
  EXPECT_EQ(w[0], 0.0f);
  EXPECT_NEAR(w[100], 0.5f, 1e-7);
  EXPECT_EQ(w[200], 1.0f);
  EXPECT_NE(w[399], 0.0f);
  EXPECT_NEAR(w[399], w[1], 1e-6);  // periodic: symmetric about 200, not about 199.5
}

TEST(MelFilterbank, SlaneyTablesForTheStandardBandCounts) {
  struct Case {
    uint32_t n_mels;
    float first_weight;
  };
  for (const Case& c : {Case{80, 0.024863f}, Case{128, 0.012374f}}) {
    const std::vector<float> f = mel_filterbank(c.n_mels);
    ASSERT_EQ(f.size(), 201u * c.n_mels);
    for (int k = 0; k < 201; ++k) {
      if (k == 1) EXPECT_NEAR(f[size_t(k) * c.n_mels], c.first_weight, 1e-6) << c.n_mels;
      else EXPECT_EQ(f[size_t(k) * c.n_mels], 0.0f) << "bin " << k;
    }
  }
}

// whisper.cpp's model files carry the 80-band table as [80][201] floats after the header.
TEST(MelFilterbank, EightyBandsMatchTheTableShippedWithWhisperCpp) {
  std::ifstream in(WHISPER_CPP_TEST_MODEL, std::ios::binary);
  ASSERT_TRUE(in) << WHISPER_CPP_TEST_MODEL;
  int32_t header[14];
  in.read(reinterpret_cast<char*>(header), sizeof header);
  ASSERT_EQ(header[12], 80);
  ASSERT_EQ(header[13], 201);
  std::vector<float> shipped(80 * 201);
  in.read(reinterpret_cast<char*>(shipped.data()), std::streamsize(shipped.size() * 4));
  const std::vector<float> ours = mel_filterbank(80);
  for (int m = 0; m < 80; ++m)
    for (int k = 0; k < 201; ++k) ASSERT_NEAR(ours[size_t(k) * 80 + m], shipped[size_t(m) * 201 + k], 1e-8);
}

TEST(MelFilterbank, OtherCountsUseTheHtkScaleFromZeroTo8000Hz) {
  const uint32_t n = 40;
  const std::vector<float> f = mel_filterbank(n);
  // Band 0 rises from exactly 0 Hz; the last band falls to exactly 8000 Hz (bin 200).
  EXPECT_EQ(f[0 * n + 0], 0.0f);
  EXPECT_GT(f[1 * n + 0], 0.0f);
  EXPECT_GT(f[199 * n + (n - 1)], 0.0f);
  EXPECT_NEAR(f[200 * n + (n - 1)], 0.0f, 1e-9);
  // Band 0's centre: 700 * (10^(2840.023 / 41 / 2595) - 1) = 44.70 Hz, between bins 1 and 2.
  const double centre = 700.0 * (std::pow(10.0, 2840.023046708319 / 41 / 2595) - 1);
  const double width = 700.0 * (std::pow(10.0, 2 * 2840.023046708319 / 41 / 2595) - 1);
  EXPECT_NEAR(f[1 * n + 0], 40.0 / centre * 2 / width, 1e-7);
}

TEST(MelExtractor, RefusesZeroBandsAndEmptyInput) {
  auto none = MelExtractor::create(0);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(), "mel config error: n_mels must be > 0");
  auto mel = MelExtractor::create(80);
  ASSERT_TRUE(mel.ok());
  auto empty = mel->extract({});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().display(), "audio is empty after processing");
}

TEST(MelExtractor, SilenceAndLengthsGiveThreeThousandFrames) {
  auto mel = MelExtractor::create(80);
  ASSERT_TRUE(mel.ok());
  for (size_t n : {size_t(1), size_t(16000), size_t(480000)}) {
    auto frames = mel->extract(std::vector<float>(n, 0.0f));
    ASSERT_TRUE(frames.ok());
    ASSERT_EQ(frames->size(), 3000u);
    for (const auto& frame : *frames) {
      ASSERT_EQ(frame.size(), 80u);
      for (float v : frame) ASSERT_EQ(v, -1.5f);
    }
  }
}

// The log-mel of a chirp against the same steps in double precision with a direct DFT.
TEST(MelExtractor, ChirpMatchesADirectDftReference) {
  const uint32_t n_mels = 80;
  const size_t n = 160000;  // 10 s, the rest of the window zeros
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / 16000.0;
    x[i] = float(0.5 * std::sin(2 * std::numbers::pi * (100.0 * t + 350.0 * t * t)));  // 100 Hz to 7100 Hz
  }
  auto mel = MelExtractor::create(n_mels);
  ASSERT_TRUE(mel.ok());
  auto got = mel->extract_flat(x);
  ASSERT_TRUE(got.ok());

  std::vector<double> padded(480000, 0.0);
  std::copy(x.begin(), x.end(), padded.begin());
  auto ext = [&](int64_t i) {
    int64_t at = i - 200;
    if (at < 0) at = -at;
    else if (at >= 480000) at = 2 * 479999 - at;
    return padded[size_t(at)];
  };
  std::vector<std::complex<double>> twiddle(400);
  for (int j = 0; j < 400; ++j) twiddle[j] = std::polar(1.0, -2 * std::numbers::pi * j / 400);
  const std::vector<float> window = mel_window(), filters = mel_filterbank(n_mels);
  std::vector<double> want(3000 * n_mels, 0.0);
  std::vector<double> frame(400), power(201);
  for (int t = 0; t < 3000; ++t) {
    for (int i = 0; i < 400; ++i) frame[i] = ext(int64_t(t) * 160 + i) * window[i];
    for (int k = 0; k < 201; ++k) {
      std::complex<double> sum = 0;
      for (int i = 0; i < 400; ++i) sum += frame[i] * twiddle[(k * i) % 400];
      power[k] = std::norm(sum);
    }
    for (uint32_t m = 0; m < n_mels; ++m) {
      double band = 0;
      for (int k = 0; k < 201; ++k) band += power[k] * filters[size_t(k) * n_mels + m];
      want[size_t(t) * n_mels + m] = std::log10(std::max(band, 1e-10));
    }
  }
  const double max_log = *std::max_element(want.begin(), want.end());
  for (size_t i = 0; i < want.size(); ++i) {
    const double expected = (std::max(want[i], max_log - 8.0) + 4.0) * 0.25;
    ASSERT_NEAR((*got)[i], expected, 1e-4) << "frame " << i / n_mels << " band " << i % n_mels;
  }
}

// A window inside a longer input: its edge frames read the neighbouring audio, so each frame
// equals the frame over the same samples in a window that holds them inside.
TEST(MelExtractor, EdgeFramesOfAWindowReadTheAudioAroundIt) {
  std::vector<float> x(480000 + 16000);
  for (size_t i = 0; i < x.size(); ++i) {
    const double t = double(i) / 16000.0;
    x[i] = float(0.4 * std::sin(2 * std::numbers::pi * (300.0 * t + 90.0 * t * t)));
  }
  auto mel = MelExtractor::create(80);
  ASSERT_TRUE(mel.ok());
  const std::span<const float> all(x);
  // A: the first 30 s, followed by more audio; B: 30 s starting one hop later.
  const auto a = mel->extract_flat(all.first(480000), {}, all.subspan(480000));
  const auto a_alone = mel->extract_flat(all.first(480000));
  const auto b = mel->extract_flat(all.subspan(160, 480000), all.first(160), all.subspan(480160));
  ASSERT_TRUE(a.ok() && a_alone.ok() && b.ok());
  auto frame = [](const std::vector<float>& f, int t) { return std::vector<float>(f.begin() + t * 80, f.begin() + (t + 1) * 80); };
  const struct {
    const std::vector<float>& left;
    int left_frame;
    const std::vector<float>& right;
    int right_frame;
  } same[] = {{*a, 2999, *b, 2998}, {*a, 1, *b, 0}, {*a, 1500, *b, 1499}};
  for (const auto& s : same) {
    SCOPED_TRACE(testing::Message() << "frame " << s.left_frame);
    const std::vector<float> l = frame(s.left, s.left_frame), r = frame(s.right, s.right_frame);
    for (int m = 0; m < 80; ++m) EXPECT_NEAR(l[size_t(m)], r[size_t(m)], 1e-5) << "band " << m;
  }
  // Mirroring the window's own samples instead puts the last frame measurably off.
  const std::vector<float> mirrored = frame(*a_alone, 2999), following = frame(*a, 2999);
  double off = 0;
  for (int m = 0; m < 80; ++m) off += std::fabs(double(mirrored[size_t(m)]) - following[size_t(m)]);
  EXPECT_GT(off, 1e-2);
  // Every other frame of the window is its own.
  for (size_t i = 0; i < size_t(2999) * 80; ++i) ASSERT_EQ((*a)[i], (*a_alone)[i]) << "at " << i;
}

}  // namespace
}  // namespace tessel::audio
