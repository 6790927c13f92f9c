#pragma once
// The log-mel front end of the Gemma 4 audio tower: 16 kHz mono samples become frames of
// feature_size log-mel values, 10 ms apart with the defaults. Host code in f32; the window,
// the filter bank and the FFT plan are made once per model and shared read-only by every
// request.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tessel::models::gemma4::audio {

struct AudioFeatError {
  enum class Kind : uint8_t { Config, TooShort };
  Kind kind = Kind::Config;
  std::string message;  // Config
  uint64_t got = 0;     // TooShort: samples given
  uint64_t need = 0;    // TooShort: samples a single frame needs

  static AudioFeatError config(std::string message) { return {Kind::Config, std::move(message), 0, 0}; }
  std::string display() const;
};

template <class T>
using AudioFeatResult = common::Result<T, AudioFeatError>;

// The "feature_extractor" section of processor_config.json. The member order is also the order
// of the positional (array) form.
struct AudioFeatureExtractorConfig {
  uint64_t num_mel_filters = 128;  // also read as "feature_size"
  uint32_t sampling_rate = 16000;
  double frame_length_ms = 20.0;
  double hop_length_ms = 10.0;
  std::optional<uint64_t> hop_length;  // in samples; overrides hop_length_ms
  std::optional<uint64_t> fft_length;  // overrides the power-of-two rule
  double min_frequency = 0.0;
  double max_frequency = 8000.0;
  double preemphasis = 0.0;
  bool preemphasis_htk_flavor = true;
  bool fft_overdrive = false;
  double mel_floor = 0.001;
  double input_scale_factor = 1.0;
  std::optional<std::vector<float>> per_bin_mean;
  std::optional<std::vector<float>> per_bin_stddev;
};

// Sizes in samples (and bins) that the configuration leads to.
struct AudioFrameSizes {
  uint64_t feature_size = 0;
  uint64_t frame_length = 0;
  uint64_t hop_length = 0;
  uint64_t fft_length = 0;
};

// frame_length and hop_length rounded half away from zero from milliseconds, the FFT the next
// power of two (doubled with fft_overdrive), unless the configuration gives them.
AudioFrameSizes derive_frame_sizes(const AudioFeatureExtractorConfig& config);

// Reads the configuration from processor_config.json's text: its "feature_extractor" member when
// the text is an object holding one, else the whole text as one flat section.
AudioFeatResult<AudioFeatureExtractorConfig> read_feature_extractor_config(std::string_view processor_config);

class Gemma4AudioFeatureExtractor {
 public:
  static AudioFeatResult<Gemma4AudioFeatureExtractor> from_processor_config_str(std::string_view text);
  // Config errors only for what no frame can be computed with: a step of 0 samples, an FFT of
  // 0 points, or a per-bin list shorter than the mel bins.
  static AudioFeatResult<Gemma4AudioFeatureExtractor> from_config(const AudioFeatureExtractorConfig& config);
  static AudioFeatResult<Gemma4AudioFeatureExtractor> build(const AudioFrameSizes& sizes, uint32_t sampling_rate,
                                                            double min_frequency, double max_frequency,
                                                            double preemphasis, double mel_floor,
                                                            double input_scale_factor, bool preemphasis_htk_flavor,
                                                            std::optional<std::vector<float>> per_bin_mean,
                                                            std::optional<std::vector<float>> per_bin_stddev);

  // Frames in time order, feature_size values each; TooShort when not one frame fits.
  AudioFeatResult<std::vector<std::vector<float>>> extract(std::span<const float> samples) const;
  // The same frames one after the other: [frames * feature_size].
  AudioFeatResult<std::vector<float>> extract_flat(std::span<const float> samples) const;
  // Frames that n samples give (0 when they are too short for one).
  uint64_t frame_count(uint64_t n_samples) const;

  uint64_t feature_size() const { return feature_size_; }
  uint64_t frame_length() const { return frame_length_; }
  uint64_t hop_length() const { return hop_length_; }
  uint64_t fft_length() const { return fft_length_; }
  uint64_t num_fft_bins() const { return fft_length_ / 2 + 1; }
  uint32_t sampling_rate() const { return sampling_rate_; }
  const std::vector<float>& window() const { return window_; }
  // num_fft_bins rows of feature_size weights: bin k's share of every mel bin, in one row so
  // that a frame's mel energies take one pass over its spectrum.
  const std::vector<float>& mel_filters() const { return mel_filters_; }

 private:
  struct FftPlan;
  Gemma4AudioFeatureExtractor() = default;

  std::vector<float> window_;
  std::vector<float> mel_filters_;
  std::optional<std::vector<float>> per_bin_mean_;
  std::optional<std::vector<float>> per_bin_stddev_;
  std::shared_ptr<const FftPlan> fft_plan_;  // read-only: every extracting thread uses it at once
  uint64_t feature_size_ = 0;
  uint64_t frame_length_ = 0;
  uint64_t hop_length_ = 0;
  uint64_t fft_length_ = 0;
  double preemphasis_ = 0.0;
  uint32_t sampling_rate_ = 0;
  float mel_floor_ = 0.0f;
  float input_scale_factor_ = 1.0f;
  bool preemphasis_htk_flavor_ = true;
};

}  // namespace tessel::models::gemma4::audio
