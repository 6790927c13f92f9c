// The WAV writer: sample conversion, every header field, and the bytes read back by the decoder.

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "tessel/audio/wav.h"
#include "tessel/audio/wav_encode.h"
#include "testkit/all_close.h"

namespace tessel::audio {
namespace {

// Builds the value from single bytes, lowest first, so the checks hold whatever the host's byte
// order. Indexing is unchecked: callers assert the size before they read.
uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t u16_at(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
std::string text_at(const std::vector<uint8_t>& b, size_t at) { return std::string(b.begin() + long(at), b.begin() + long(at) + 4); }

TEST(EncodeWavTest, ClampsScalesAndRoundsHalvesAwayFromZero) {
  struct Case {
    float sample;
    int16_t want;
  };
  // The scale is 32767 on both sides: 0.5 gives 16383.5, which rounds away from zero to 16384, and
  // -1.0 gives -32767. Out-of-range and infinite samples clamp to the same two limits, so -32768
  // is not expected even for -2.0.
  const Case cases[] = {{1.5f, 32767},   {-2.0f, -32767}, {0.5f, 16384}, {-0.5f, -16384},
                        {0.0f, 0},       {-0.0f, 0},      {1.0f, 32767}, {-1.0f, -32767},
                        {std::numeric_limits<float>::quiet_NaN(), 0},
                        {std::numeric_limits<float>::infinity(), 32767},
                        {-std::numeric_limits<float>::infinity(), -32767},
                        {1.0f / 32767.0f, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample);
    const std::vector<uint8_t> bytes = encode_wav(std::vector<float>{c.sample}, 24000);
    // 44 header bytes and one 16-bit sample; the assert stops the test before offset 44 is read
    // from a shorter buffer.
    ASSERT_EQ(bytes.size(), 46u);
    EXPECT_EQ(int16_t(u16_at(bytes, 44)), c.want);
  }
}

TEST(EncodeWavTest, WritesEveryHeaderField) {
  const std::vector<float> samples(5, 0.1f);
  const std::vector<uint8_t> b = encode_wav(samples, 24000);
  ASSERT_EQ(b.size(), 44u + 10u);
  EXPECT_EQ(text_at(b, 0), "RIFF");
  // The RIFF size leaves out its own 8 leading bytes: 54 - 8 = 46, which is 10 + 36.
  EXPECT_EQ(u32_at(b, 4), 10u + 36u);
  EXPECT_EQ(text_at(b, 8), "WAVE");
  EXPECT_EQ(text_at(b, 12), "fmt ");
  EXPECT_EQ(u32_at(b, 16), 16u);
  EXPECT_EQ(u16_at(b, 20), 1u);
  EXPECT_EQ(u16_at(b, 22), 1u);
  EXPECT_EQ(u32_at(b, 24), 24000u);
  // Bytes per second: 24000 samples of 2 bytes on one channel.
  EXPECT_EQ(u32_at(b, 28), 48000u);
  EXPECT_EQ(u16_at(b, 32), 2u);
  EXPECT_EQ(u16_at(b, 34), 16u);
  EXPECT_EQ(text_at(b, 36), "data");
  EXPECT_EQ(u32_at(b, 40), 10u);
  // No samples still give a complete header with no data after it.
  EXPECT_EQ(encode_wav({}, 16000).size(), 44u);
}

// The decoder reads a code q as q / 32768: within half the scale each sample comes back within
// 1/32767.
TEST(EncodeWavTest, TheDecoderReadsTheSamplesBack) {
  std::vector<float> samples(2400);
  // An amplitude of 0.5 bounds the error: rounding costs up to 0.5/32768 and the 32767 against
  // 32768 scales up to another 0.5/32768, together under 1/32767.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.5f * std::sin(float(i) * 0.05f);
  const std::vector<uint8_t> bytes = encode_wav(samples, 24000);
  auto decoded = WavDecoder().decode(bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.error().display();
  EXPECT_EQ(decoded->sample_rate, 24000u);
  ASSERT_EQ(decoded->samples.size(), samples.size());
  ASSERT_TRUE(testkit::all_close(decoded->samples, samples, {.absolute = 1.0 / 32767.0}));
}

}  // namespace
}  // namespace tessel::audio
