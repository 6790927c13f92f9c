/*
 * Runs WavDecoder over audio built in memory and checks samples, rates, log warnings and error
 * texts. Inputs come from FFmpeg encoders, raw packet streams muxed without encoding, and headers
 * written byte by byte, so both well-formed and damaged files are covered. The decode and
 * decode_16k paths are compared with each other, and the mono mixing they rest on is checked bit
 * for bit at the end. Each test builds its own input, so none depends on the order they run in.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string_view>
#include <utility>

#include "common/log.h"
#include "tessel/audio/test_support/audio_fixture.h"
#include "tessel/audio/resample.h"
#include "tessel/audio/wav.h"
#include "testkit/all_close.h"

namespace tessel::audio {
namespace {

using test_support::AudioClip;
using test_support::encode_audio;

// Interleaved left, right, left, right, as the encoder input and MonoMixer expect; the result
// holds 2 * frames values.
std::vector<float> stereo(float left, float right, size_t frames) {
  std::vector<float> x;
  for (size_t i = 0; i < frames; ++i) x.insert(x.end(), {left, right});
  return x;
}

std::vector<uint8_t> text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The first n samples of `got` within `tolerance` of `want`'s.
::testing::AssertionResult first_samples_close(const std::vector<float>& got, const std::vector<float>& want, size_t n,
                                               double tolerance) {
  // The lengths are checked first, since a span of n samples over a shorter vector would read past
  // its end.
  if (got.size() < n || want.size() < n)
    return ::testing::AssertionFailure() << "fewer than " << n << " samples: " << got.size() << " and " << want.size();
  return testkit::all_close(std::span(got.data(), n), std::span(want.data(), n), {.absolute = tolerance});
}

TEST(WavDecoder, PcmFilesDecodeToTheirSamplesAtTheirOwnRate) {
  const std::vector<float> tone = test_support::gliding_tone(4000, 16000);
  struct Case {
    const char* name;
    std::string encoder;
    uint32_t rate, channels;
    std::vector<float> input, expected;
    double tolerance;
  };
  // Expected values are the mean of each stereo frame: +0.5 and -0.5 give 0, 1.0 and 0.0 give 0.5.
  // The tone is allowed one 16-bit step of error. The 16-bit stereo case can demand equality
  // because 0.25 and 0.75 are exactly 8192 and 24576 out of 32768.
  const Case cases[] = {
      {"16-bit mono", "pcm_s16le", 16000, 1, tone, tone, 1.0 / 32768},
      {"f32 stereo +0.5/-0.5 at 44.1 kHz", "pcm_f32le", 44100, 2, stereo(0.5f, -0.5f, 441),
       std::vector<float>(441, 0.0f), 0.0},
      {"f32 stereo 1.0/0.0 at 48 kHz", "pcm_f32le", 48000, 2, stereo(1.0f, 0.0f, 480), std::vector<float>(480, 0.5f),
       0.0},
      {"16-bit stereo at 8 kHz", "pcm_s16le", 8000, 2, stereo(0.25f, 0.75f, 80), std::vector<float>(80, 0.5f), 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = encode_audio({"wav", c.encoder, c.rate, c.channels, c.input});
    ASSERT_TRUE(bytes.has_value());
    auto decoded = WavDecoder().decode(*bytes);
    ASSERT_TRUE(decoded.ok()) << decoded.error().display();
    EXPECT_EQ(decoded->sample_rate, c.rate);
    ASSERT_EQ(decoded->samples.size(), c.expected.size());
    EXPECT_TRUE(first_samples_close(decoded->samples, c.expected, c.expected.size(), c.tolerance));
  }
  // The hand-written canonical header reads the same as FFmpeg's own.
  auto by_hand = WavDecoder().decode(test_support::pcm16_wav(tone, 16000, 1));
  ASSERT_TRUE(by_hand.ok());
  EXPECT_TRUE(first_samples_close(by_hand->samples, tone, tone.size(), 1.0 / 32768));
}

// Containers that speech clients upload: each decodes to the signal it holds, within its
// codec's loss, and to about as many samples as were encoded.
TEST(WavDecoder, CompressedContainersDecode) {
  const std::vector<float> tone = test_support::gliding_tone(48000, 48000);
  struct Case {
    const char* muxer;
    const char* encoder;
    double tolerance;
  };
  const Case cases[] = {
      {"flac", "flac", 1.0 / 32768}, {"ogg", "libvorbis", 0.05}, {"ipod", "aac", 0.05},
      {"mp3", "libmp3lame", 0.05},    {"webm", "libopus", 0.05},  {"matroska", "flac", 1.0 / 32768},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.muxer) + "/" + c.encoder);
    auto bytes = encode_audio({c.muxer, c.encoder, 48000, 1, tone});
    // Encoders and muxers are optional parts of an FFmpeg build, so a missing one skips its case
    // instead of failing the test.
    if (!bytes) {
      GTEST_LOG_(INFO) << "this FFmpeg build has no " << c.encoder << " encoder or " << c.muxer << " muxer";
      continue;
    }
    auto decoded = WavDecoder().decode(*bytes);
    ASSERT_TRUE(decoded.ok()) << decoded.error().display();
    EXPECT_EQ(decoded->sample_rate, 48000u);
    // One percent of 48000 allows 480 samples either way, which leaves room for codec padding. The
    // lossless cases are held tighter below: first_samples_close fails if even one sample of the
    // tone is missing.
    ASSERT_NEAR(double(decoded->samples.size()), double(tone.size()), 0.01 * double(tone.size()));
    // The tolerance also tells the two kinds of codec apart: 1/32768 is about 0.00003 and selects
    // the sample comparison, while 0.05 selects the energy comparison with its own margin of 10
    // percent.
    if (c.tolerance < 0.001) {
      EXPECT_TRUE(first_samples_close(decoded->samples, tone, tone.size(), c.tolerance));
    } else {
      // Lossy codecs delay the signal by their own priming; compare energy instead.
      double in = 0, out = 0;
      for (float v : tone) in += double(v) * v;
      for (float v : decoded->samples) out += double(v) * v;
      EXPECT_NEAR(out / in, 1.0, 0.1);
    }
  }
}

TEST(WavDecoder, ACutOffLastPacketKeepsThePacketsBeforeIt) {
  const std::vector<float> tone = test_support::gliding_tone(16000, 16000);
  auto bytes = encode_audio({"flac", "flac", 16000, 1, tone});
  ASSERT_TRUE(bytes.has_value());
  // Cuts into the end of the stream while the start stays intact. The loss has to remain small,
  // because decode also refuses a result that falls too far short of a length the container
  // declares.
  bytes->resize(bytes->size() - 700);
  auto decoded = WavDecoder().decode(*bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.error().display();
  // At most 4608 of the 16000 samples may go with the damaged end, and the check after it makes
  // sure that something was in fact lost.
  ASSERT_GE(decoded->samples.size(), 16000u - 4608u);
  EXPECT_LT(decoded->samples.size(), 16000u);
  EXPECT_TRUE(first_samples_close(decoded->samples, tone, decoded->samples.size() - 1, 1.0 / 32768));
}

TEST(WavDecoder, RefusalsNameTheirCause) {
  // The fixed seed gives the same noise on each run, so the probe cannot pass one time and fail
  // another.
  std::mt19937 rng(7);
  std::vector<uint8_t> noise(4096);
  for (auto& b : noise) b = uint8_t(rng());
  // Every packet is shorter than one stereo frame, so the decoder rejects each one.
  test_support::RawStream corrupt{false, "pcm_s16le", 16000, 2, std::vector<std::vector<uint8_t>>(20, {1})};
  // The payload is irrelevant here: the refusal comes from finding no audio stream, before a
  // decoder is looked up.
  test_support::RawStream video{true, "mjpeg", 0, 0, std::vector<std::vector<uint8_t>>(3, std::vector<uint8_t>(64, 0))};

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    WavError::Kind kind;
    std::string display_part;
  };
  // The concatenation list is recognised by the probe, which considers demuxers outside the
  // accepted list, and is then refused by name before it is opened, so the file it refers to is
  // not read. With every packet corrupt, each one is skipped with a warning and no sample is
  // counted, so the outcome is Empty and not a decode error.
  const Case cases[] = {
      {"no bytes", {}, WavError::Kind::Probe, "WAV probe failed: "},
      {"random bytes", noise, WavError::Kind::Probe, "WAV probe failed: "},
      {"a concatenation list", text_bytes("ffconcat version 1.0\nfile '/etc/hostname'\n"), WavError::Kind::Probe,
       "container format 'concat' is not accepted"},
      {"an empty data chunk", test_support::pcm16_wav({}, 16000, 1), WavError::Kind::Empty,
       "WAV stream contained zero samples"},
      {"only a video track", test_support::write_raw_stream("matroska", video), WavError::Kind::NoAudioTrack,
       "no audio track in WAV"},
      {"every packet corrupt", test_support::write_raw_stream("matroska", corrupt), WavError::Kind::Empty,
       "WAV stream contained zero samples"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = WavDecoder().decode(c.bytes);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().kind, c.kind);
    // Only a part is matched, since a probe message can end in FFmpeg's own error text.
    EXPECT_NE(decoded.error().display().find(c.display_part), std::string::npos) << decoded.error().display();
  }
}

TEST(WavDecoder, CorruptPacketsAreSkippedWithAWarning) {
  // A stereo 16-bit frame takes 4 bytes, so 640 bytes hold 160 frames. The packets of 1 and 3
  // bytes cannot fill one frame and are rejected, which leaves 4 * 160 mono samples and one
  // warning for each bad packet.
  std::vector<std::vector<uint8_t>> packets(6, std::vector<uint8_t>(640, 0));
  packets[2] = {9};
  packets[4] = {9, 9, 9};
  // Must exist before the decode starts, or the warnings would go uncounted.
  common::LogCapture logs;
  auto decoded = WavDecoder().decode(test_support::write_raw_stream("matroska", {false, "pcm_s16le", 16000, 2, packets}));
  ASSERT_TRUE(decoded.ok()) << decoded.error().display();
  EXPECT_EQ(decoded->samples.size(), 4u * 160u);
  EXPECT_EQ(logs.find("skipping corrupt audio packet").size(), 2u);
}

TEST(WavDecoder, DecodedAudioLongerThanTheLimitIsRefused) {
  // The limit is 2 * 8000 = 16000 frames and is exceeded only by more than that, so 16001 frames
  // are refused and the 16000 frames decoded further down are accepted.
  const auto bytes = test_support::pcm16_wav(std::vector<float>(2 * 8000 + 1, 0.1f), 8000, 1);
  auto refused = WavDecoder(2).decode(bytes);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "WAV decode error: decoded audio is longer than the limit of 2 seconds");
  auto exact = WavDecoder(2).decode(test_support::pcm16_wav(std::vector<float>(2 * 8000, 0.1f), 8000, 1));
  ASSERT_TRUE(exact.ok()) << exact.error().display();
  EXPECT_EQ(WavDecoder::kDefaultMaxSeconds, 7200u);
}

// Decoding straight to 16 kHz gives what decoding and then resampling gives, and the limit
// still counts the track's own samples: a 96 kHz file of 3 s is refused under a 2 s limit.
TEST(WavDecoder, DecodesTo16kWhileDecoding) {
  const std::vector<float> voice = test_support::gliding_tone(3 * 48000, 48000);
  std::vector<float> two_channels;
  // The channels differ so that the mix matters: the mono signal is 0.75 * v, and keeping just one
  // channel would give another level.
  for (float v : voice) two_channels.insert(two_channels.end(), {v, 0.5f * v});
  auto flac = encode_audio({"flac", "flac", 48000, 2, two_channels});
  ASSERT_TRUE(flac.has_value());
  auto whole = WavDecoder().decode(*flac);
  auto streamed = WavDecoder().decode_16k(*flac);
  // The message must come from the result that failed, as the other one holds no error to display.
  ASSERT_TRUE(whole.ok() && streamed.ok()) << (streamed.ok() ? whole.error().display() : streamed.error().display());
  EXPECT_EQ(streamed->sample_rate, 16000u);
  // decode_16k resamples frame by frame, whereas this call sees the whole signal at once.
  // Agreement within 1e-6 shows that the resampler carries its state across pushes and that its
  // tail is flushed at the end.
  const std::vector<float> after = resample_to_16k(whole->samples, whole->sample_rate);
  ASSERT_EQ(streamed->samples.size(), after.size());
  EXPECT_NEAR(double(after.size()), 48000.0, 1.0);
  for (size_t i = 0; i < after.size(); ++i) ASSERT_NEAR(streamed->samples[i], after[i], 1e-6) << "sample " << i;

  struct Case {
    uint32_t rate;
    size_t seconds;
    bool accepted;
  };
  // The budget is 2 s times the track's own rate. At 96000 Hz it is 192000 samples, so 2 s just
  // fit; at 8000 Hz it is 16000, so 3 s (24000 samples) are refused, although a fixed budget of
  // 32000 samples at 16 kHz would have let them through.
  for (const Case& c : {Case{96000, 3, false}, Case{96000, 2, true}, Case{16000, 2, true}, Case{8000, 3, false}}) {
    SCOPED_TRACE(testing::Message() << c.seconds << " s at " << c.rate);
    auto silence = encode_audio({"flac", "flac", c.rate, 1, std::vector<float>(c.seconds * c.rate, 0.0f)});
    ASSERT_TRUE(silence.has_value());
    auto decoded = WavDecoder(2).decode_16k(*silence);
    ASSERT_EQ(decoded.ok(), c.accepted) << (decoded.ok() ? "" : decoded.error().display());
    if (c.accepted) {
      EXPECT_NEAR(double(decoded->samples.size()), double(c.seconds) * 16000, 1.0);
    } else {
      EXPECT_EQ(decoded.error().display(), "WAV decode error: decoded audio is longer than the limit of 2 seconds");
    }
  }
}

// A header made to expand: a WAV that says 1 Hz (each byte pair a second once resampled) is
// refused from its header, and a file far shorter than its container declares (a FLAC cut
// after its first tenth) once decoded.
TEST(WavDecoder, AHeaderThatLiesAboutTheAudioIsRefused) {
  std::vector<uint8_t> wav;
  // Appends the lowest `bytes` bytes of v, low byte first, the order WAV fields use.
  const auto le = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) wav.push_back(uint8_t(v >> (8 * i)));
  };
  for (char c : std::string_view("RIFF")) wav.push_back(uint8_t(c));
  le(36 + 96'000, 4);
  for (char c : std::string_view("WAVEfmt ")) wav.push_back(uint8_t(c));
  // In order: chunk size 16, integer PCM, one channel, 1 Hz, 2 bytes per second, 2 bytes per
  // frame, 16 bits per sample. The rate and byte rate agree with each other, so the header is
  // consistent and only the rate itself is absurd.
  for (const auto& [value, bytes] : {std::pair{16u, 4}, {1u, 2}, {1u, 2}, {1u, 4}, {2u, 4}, {2u, 2}, {16u, 2}})
    le(value, bytes);
  for (char c : std::string_view("data")) wav.push_back(uint8_t(c));
  le(96'000, 4);
  // 96000 bytes are 48000 samples, which at 1 Hz claim 48000 s; at 16 kHz that would be 768
  // million samples. The rate check refuses the track before any packet reaches the decoder.
  wav.resize(wav.size() + 96'000, 0x11);
  auto one_hertz = WavDecoder().decode_16k(wav);
  ASSERT_FALSE(one_hertz.ok()) << one_hertz->samples.size() << " samples";
  EXPECT_EQ(one_hertz.error().display(),
            "WAV decode error: the track is sampled at 1 Hz, too slow to carry speech (4000 Hz and faster are decoded)");

  auto flac = encode_audio({"flac", "flac", 16000, 1, test_support::gliding_tone(600 * 16000, 16000)});
  ASSERT_TRUE(flac.has_value());
  // The uncut file has to decode first, so that the refusal below can only be due to the cut.
  ASSERT_TRUE(WavDecoder().decode_16k(*flac).ok());
  // The header at the front survives and still declares 600 s. The shortfall shows only after the
  // last packet, when decode compares what it got with that length.
  flac->resize(flac->size() / 10);
  auto cut = WavDecoder().decode_16k(*flac);
  ASSERT_FALSE(cut.ok()) << cut->samples.size() << " samples";
  // The decoded length depends on how the encoder spread its bytes, so the text is checked on both
  // sides of that number.
  EXPECT_TRUE(cut.error().display().starts_with("WAV decode error: decoded only ")) << cut.error().display();
  EXPECT_TRUE(cut.error().display().ends_with(" of audio from a file that declares 600 seconds")) << cut.error().display();
}

TEST(MixToMono, AddsEachFrameAndMultipliesByTheReciprocal) {
  struct Case {
    std::vector<float> in;
    uint32_t channels;
    std::vector<float> out;
  };
  // Samples that do not fill a last frame are dropped: with 2 channels, 1 to 5 give 1.5 and 3.5,
  // and the 5 is lost. The three-channel case pins the order of the additions and the
  // multiplication by a rounded 1/3. Negative zero must keep its sign, which adding it to a sum
  // that starts at +0.0 would lose.
  const Case cases[] = {
      {{1, 2, 3, 4, 5}, 2, {1.5f, 3.5f}},
      {{1, 2, 3, 4, 5}, 1, {1, 2, 3, 4, 5}},
      {{1, 2}, 3, {}},
      {{0.1f, 0.2f, 0.4f}, 3, {((0.1f + 0.2f) + 0.4f) * (1.0f / 3.0f)}},
      {{-0.0f}, 1, {-0.0f}},
  };
  for (const Case& c : cases) {
    const std::vector<float> got = mix_to_mono(c.in, c.channels);
    ASSERT_EQ(got.size(), c.out.size());
    // Bits are compared because -0.0f == 0.0f is true and would hide a lost sign.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(c.out[i]));
  }
  // Fed piece by piece with frames split across pieces: the same result.
  MonoMixer mixer(3);
  // Seven samples make two frames of three and one left over. The pieces of 2, 3 and 2 end inside
  // a frame each time, so the mixer has to keep a partial sum between pushes.
  const std::vector<float> in = {0.1f, 0.2f, 0.4f, 0.7f, 0.9f, 0.3f, 0.5f};
  mixer.push(std::span(in).first(2));
  mixer.push(std::span(in).subspan(2, 3));
  mixer.push(std::span(in).subspan(5));
  EXPECT_EQ(std::move(mixer).take(), mix_to_mono(in, 3));
}

}  // namespace
}  // namespace tessel::audio
