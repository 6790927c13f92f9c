/*
 * Checks the mel feature extractor from its JSON configuration to its output frames. Each
 * extractor is built from processor text, which fixes the derived sizes, window and filters, and
 * then turns samples into log-mel frames. The numeric reference comes from fixture files listed in
 * a manifest, while the signals themselves are regenerated by test_signal. The remaining tests pin
 * the rounding of sizes, the shortest accepted input, the values refused at construction and the
 * exact texts of configuration errors.
 */
#include "tessel/models/gemma4_audio/feature_extractor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "audio_signals.h"
#include "testkit/all_close.h"

namespace tessel::models::gemma4::audio {
namespace {

// A file that cannot be opened is reported but does not stop the caller, because a fatal assertion
// cannot be used in a function that returns a value; the text is then empty.
std::string fixture_text(const std::string& relative) {
  std::ifstream in(std::string(GEMMA4_AUDIO_FIXTURES) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in.good()) << relative;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads raw 32-bit floats in the machine's own byte order. Bytes past the last whole group of four
// are dropped, and the copy avoids reading floats through a char pointer.
std::vector<float> fixture_floats(const std::string& relative) {
  const std::string bytes = fixture_text(relative);
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

Gemma4AudioFeatureExtractor extractor_of(const std::string& processor_config) {
  auto e = Gemma4AudioFeatureExtractor::from_processor_config_str(processor_config);
  EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().display());
  return std::move(e).value();
}

// Every case the numpy generator wrote: sines, noise and silence at 161, 16,000 and 16,001
// samples, both pre-emphasis forms, FFTs of 512, 1024, 800 and 401 points, another hop,
// per-bin normalisation with scaling.
TEST(Gemma4AudioFeatures, MatchTheNumpyReference) {
  const auto manifest = nlohmann::json::parse(fixture_text("mel/manifest.json"));
  // Without a lower bound, an empty manifest would let the loop below pass without comparing
  // anything.
  ASSERT_GE(manifest.size(), 10u);
  for (const auto& c : manifest) {
    const std::string name = c["name"];
    SCOPED_TRACE(name);
    // Rebuilds a processor text around the case's section, so the case also goes through the
    // configuration reader. The neighbouring image section must not disturb it.
    const nlohmann::json processor = {{"feature_extractor", c["feature_extractor"]}, {"image_processor", {}}};
    const auto extractor = extractor_of(processor.dump());
    const auto samples = test_signal(c["signal"].get<std::string>(), c["samples"].get<size_t>());
    auto frames = extractor.extract(samples);
    ASSERT_TRUE(frames.ok()) << frames.error().display();
    const std::vector<float> want = fixture_floats("mel/" + name + ".f32");
    ASSERT_EQ(frames->size(), c["frames"].get<size_t>());
    ASSERT_EQ(extractor.feature_size(), c["bins"].get<uint64_t>());
    // The reference file is one run of values, frame after frame, so the frames are joined in the
    // same order before comparing.
    std::vector<float> got;
    for (const auto& frame : *frames) {
      ASSERT_EQ(frame.size(), extractor.feature_size());
      got.insert(got.end(), frame.begin(), frame.end());
    }
    EXPECT_TRUE(testkit::all_close(got, want, {.absolute = 1e-4}));
  }
}

TEST(Gemma4AudioFeatures, DerivedSizes) {
  struct Case {
    const char* section;
    uint64_t frame, hop, fft, bins, mels;
  };
  // Lengths in milliseconds become samples by the rate: 20 ms at 16000 is 320, and 10.03125 ms at
  // 8000 is 80.25, rounded to 80. A hop given in samples wins over one in milliseconds. Without a
  // given FFT length, the next power of two that holds the frame is used, 200 giving 256 and 0
  // giving 1. Overdrive doubles the length, also a given one: 400 becomes 800. The bins are half
  // the FFT length, rounded down, plus one, so 401 gives 201. A negative frame length counts as 0.
  const Case cases[] = {
      {"{}", 320, 160, 512, 257, 128},
      {R"({"fft_overdrive": true})", 320, 160, 1024, 513, 128},
      {R"({"hop_length": 100, "hop_length_ms": 30.0})", 320, 100, 512, 257, 128},
      {R"({"fft_length": 400, "fft_overdrive": true})", 320, 160, 800, 401, 128},
      {R"({"fft_length": 401, "feature_size": 80})", 320, 160, 401, 201, 80},
      {R"({"frame_length_ms": 25.0, "hop_length_ms": 10.03125, "sampling_rate": 8000})", 200, 80, 256, 129, 128},
      {R"({"frame_length_ms": 0.0})", 0, 160, 1, 1, 128},
      {R"({"frame_length_ms": 0.0625, "hop_length_ms": 0.03125})", 1, 1, 1, 1, 128},  // 0.5 rounds up
      {R"({"frame_length_ms": -5.0})", 0, 160, 1, 1, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    const auto e = extractor_of(std::string(R"({"feature_extractor": )") + c.section + "}");
    EXPECT_EQ(e.frame_length(), c.frame);
    EXPECT_EQ(e.hop_length(), c.hop);
    EXPECT_EQ(e.fft_length(), c.fft);
    EXPECT_EQ(e.num_fft_bins(), c.bins);
    EXPECT_EQ(e.feature_size(), c.mels);
    EXPECT_EQ(e.window().size(), c.frame);
    // One weight for each pair of FFT bin and mel bin, stored flat.
    EXPECT_EQ(e.mel_filters().size(), c.bins * c.mels);
  }
}

TEST(Gemma4AudioFeatures, FrameCountsAndTheShortestInput) {
  const auto e = extractor_of("{}");
  // With a frame of 320 and a hop of 160 the counts follow (n - 161) / 160 + 1 in whole numbers:
  // 16000 gives 98 + 1, 320 still gives 1, and 321 is the first length to give 2.
  EXPECT_EQ(e.extract(test_signal("noise", 16000))->size(), 99u);
  EXPECT_EQ(e.extract(test_signal("noise", 161))->size(), 1u);
  EXPECT_EQ(e.extract(test_signal("noise", 320))->size(), 1u);
  EXPECT_EQ(e.extract(test_signal("noise", 321))->size(), 2u);
  // 160 is one sample under the minimum, and 0 must take the same refusal instead of returning no
  // frames. The message carries the actual sample count.
  for (size_t n : {size_t{160}, size_t{0}}) {
    auto refused = e.extract(test_signal("noise", n));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, AudioFeatError::Kind::TooShort);
    EXPECT_EQ(refused.error().display(),
              "audio input too short: " + std::to_string(n) + " samples, need at least 161");
  }
}

TEST(Gemma4AudioFeatures, SilenceIsTheFloorInEveryBin) {
  const auto e = extractor_of("{}");
  const auto frames = e.extract(std::vector<float>(4000, 0.0f)).value();
  ASSERT_EQ(frames.size(), 24u);
  for (const auto& frame : frames) {
    // The value is the natural logarithm of 0.001, so silence gives a finite number and not minus
    // infinity.
    for (float v : frame) ASSERT_FLOAT_EQ(v, -6.9077554f);
  }
}

TEST(Gemma4AudioFeatures, ScaleWithinOneUlpOfOneLeavesSamplesAlone) {
  const auto samples = test_signal("sine", 3200);
  const auto plain = extractor_of("{}").extract(samples).value();
  // In single precision 1.0000001 is one step above 1. The comparison is exact, so applying the
  // factor and changing even one output bit would fail; the factor 1.5 shows that scaling does
  // work otherwise.
  EXPECT_EQ(extractor_of(R"({"input_scale_factor": 1.0000001})").extract(samples).value(), plain);
  EXPECT_NE(extractor_of(R"({"input_scale_factor": 1.5})").extract(samples).value(), plain);
}

TEST(Gemma4AudioFeatures, WindowIsPeriodicHann) {
  const auto e = extractor_of("{}");
  ASSERT_EQ(e.window().size(), 320u);
  EXPECT_EQ(e.window()[0], 0.0f);
  EXPECT_FLOAT_EQ(e.window()[160], 1.0f);
  EXPECT_FLOAT_EQ(e.window()[80], 0.5f);
  // This is what tells the periodic form from the symmetric one. With a period of 320, entries 1
  // and 319 mirror each other; a symmetric window of 320 points would end in 0 at entry 319.
  EXPECT_FLOAT_EQ(e.window()[1], e.window()[319]);
}

// What no frame can be computed with is refused when the extractor is made.
TEST(Gemma4AudioFeatures, ConfigurationsWithoutAnyFrameAreRefused) {
  struct Case {
    std::string section;
    const char* message;
  };
  // Builds a list of 127 zeros, one short of the default 128 mel bins.
  std::string mean127 = "[0";
  for (int i = 1; i < 127; ++i) mean127 += ",0";
  mean127 += "]";
  // A hop can reach 0 directly, by rounding (0.01 ms at 16000 is 0.16 samples) or through a rate
  // of 0, and all three give the same message. The per-bin lists are measured against the
  // configured mel count, so one value is too few for two bins. The last case is over the size
  // limit by its FFT length alone.
  const Case cases[] = {
      {R"({"hop_length": 0})", "hop length is 0 samples"},
      {R"({"hop_length_ms": 0.01})", "hop length is 0 samples"},
      {R"({"sampling_rate": 0})", "hop length is 0 samples"},
      {R"({"fft_length": 0})", "fft_length is 0"},
      {R"({"per_bin_mean": )" + mean127 + "}", "per_bin_mean has 127 values for 128 mel bins"},
      {R"({"feature_size": 2, "per_bin_stddev": [1.0]})", "per_bin_stddev has 1 values for 2 mel bins"},
      {R"({"fft_length": 33554432})", "frame of 320 samples with an FFT of 33554432 points is larger than 16777216"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    auto e = Gemma4AudioFeatureExtractor::from_processor_config_str(R"({"feature_extractor": )" + c.section + "}");
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().display(), std::string("audio feature extractor config error: ") + c.message);
  }
  // Longer lists are fine: the entries past the mel bins are not used.
  EXPECT_TRUE(Gemma4AudioFeatureExtractor::from_processor_config_str(
                  R"({"feature_extractor": {"feature_size": 2, "per_bin_mean": [1, 2, 3]}})")
                  .ok());
}

TEST(Gemma4AudioFeatures, ReadingTheProcessorConfiguration) {
  // A null error means the text must be accepted, and then mels and hop are compared; in a refused
  // case those two are unused and left at 0.
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // the display text, or nullptr
    uint64_t mels;
    uint64_t hop;
  };
  // The positional form gives the fields in a fixed order, starting with mel count, rate, frame
  // and hop in milliseconds, then hop in samples. Fifteen values is the full length; the second
  // list adds one more.
  const std::string fifteen = R"([40, 16000, 20.0, 10.0, null, null, 0.0, 8000.0, 0.0, true, false, 0.001, 1.0, null, null])";
  const std::string sixteen = R"([40, 16000, 20.0, 10.0, null, null, 0.0, 8000.0, 0.0, true, false, 0.001, 1.0, null, null, 1])";
  // Missing or null fields take defaults, so [24, 8000] keeps a 10 ms hop and gets 80 samples.
  // Without a feature_extractor key the whole document is read as the section, but a key holding
  // null is an error and does not fall back. The two names of the mel count are one field, so
  // giving both is a duplicate. Columns count from the start of the whole text and point at the
  // end of the offending token: "x" ends at column 25.
  const Case cases[] = {
      {"object form", R"({"feature_extractor": {"feature_size": 80, "hop_length": 100}})", nullptr, 80, 100},
      {"num_mel_filters", R"({"feature_extractor": {"num_mel_filters": 64}})", nullptr, 64, 160},
      {"positional, fifteen values", R"({"feature_extractor": )" + fifteen + "}", nullptr, 40, 160},
      {"positional, trailing values left out", R"({"feature_extractor": [24, 8000]})", nullptr, 24, 80},
      {"positional, hop given", R"({"feature_extractor": [24, 16000, 20.0, 10.0, 64]})", nullptr, 24, 64},
      {"null optionals", R"({"feature_extractor": {"hop_length": null, "fft_length": null, "per_bin_mean": null}})",
       nullptr, 128, 160},
      {"unknown keys skipped", R"({"feature_extractor": {"sampling_rate": 16000, "processor_class": "x"}})", nullptr,
       128, 160},
      {"flat, without the section", R"({"image_processor": {"patch_size": 16}, "feature_size": 48})", nullptr, 48,
       160},
      {"flat, nothing of ours", R"({"image_processor": {}})", nullptr, 128, 160},
      {"positional, sixteen values", R"({"feature_extractor": )" + sixteen + "}",
       "audio feature extractor config error: invalid length 16, expected fewer elements in array at line 1 "
       "column 115",
       0, 0},
      {"both names of the mel count", R"({"feature_extractor": {"num_mel_filters": 64, "feature_size": 80}})",
       "audio feature extractor config error: duplicate field `num_mel_filters` at line 1 column 60", 0, 0},
      {"a key given twice", R"({"feature_extractor": {"hop_length": 1, "hop_length": 2}})",
       "audio feature extractor config error: duplicate field `hop_length` at line 1 column 52", 0, 0},
      {"section of the wrong kind", R"({"feature_extractor": "x"})",
       "audio feature extractor config error: invalid type: string \"x\", expected struct "
       "AudioFeatureExtractorConfig at line 1 column 25",
       0, 0},
      {"section null", R"({"feature_extractor": null})",
       "audio feature extractor config error: invalid type: null, expected struct AudioFeatureExtractorConfig at line "
       "1 column 26",
       0, 0},
      {"integer as a float", R"({"feature_extractor": {"feature_size": 80.0}})",
       "audio feature extractor config error: invalid type: floating point `80.0`, expected u64 at line 1 column 43",
       0, 0},
      {"boolean as a string", R"({"feature_extractor": {"fft_overdrive": "yes"}})",
       "audio feature extractor config error: invalid type: string \"yes\", expected a boolean at line 1 column 45",
       0, 0},
      {"list of strings", R"({"feature_extractor": {"per_bin_mean": ["a"]}})",
       "audio feature extractor config error: invalid type: string \"a\", expected f32 at line 1 column 43", 0, 0},
      {"rate out of range", R"({"feature_extractor": {"sampling_rate": 5000000000}})",
       "audio feature extractor config error: invalid value: integer `5000000000`, expected u32 at line 1 column 50",
       0, 0},
      {"flat file of the wrong kind", "[1, 2, \"x\"]",
       "audio feature extractor config error: invalid type: string \"x\", expected f64 at line 1 column 10", 0, 0},
      {"not JSON", "{\"feature_extractor\": {", "audio feature extractor config error: invalid JSON", 0, 0},
      {"trailing text", "{} x", "audio feature extractor config error: invalid JSON", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = Gemma4AudioFeatureExtractor::from_processor_config_str(c.text);
    if (c.error != nullptr) {
      ASSERT_FALSE(e.ok());
      EXPECT_EQ(e.error().kind, AudioFeatError::Kind::Config);
      EXPECT_EQ(e.error().display(), c.error);
      // A refused configuration has no extractor to inspect, so the size checks below must be
      // skipped.
      continue;
    }
    ASSERT_TRUE(e.ok()) << e.error().display();
    EXPECT_EQ(e->feature_size(), c.mels);
    EXPECT_EQ(e->hop_length(), c.hop);
  }
}

}  // namespace
}  // namespace tessel::models::gemma4::audio
