// The extractor's tables (periodic Hann window, HTK mel triangles that are not normalised, one
// FFT plan of any length) and the per-frame path: optional pre-emphasis, window, FFT, magnitude,
// mel energies, ln(energy + floor) and per-bin normalisation, all in f32. Fused multiply-adds
// are written out where the arithmetic wants them; this file is compiled without contraction so
// that every other product and sum rounds on its own.

#include <kiss_fft.h>

#include <cmath>
#include <new>

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/models/gemma4_audio/feature_extractor.h"

namespace tessel::models::gemma4::audio {

// Owns one kiss_fft plan. Copying is deleted because two owners would free the same cfg twice; cfg
// stays null when the allocation fails, which build checks.
struct Gemma4AudioFeatureExtractor::FftPlan {
  kiss_fft_cfg cfg = nullptr;
  // The 0 selects the forward transform, and the two nulls make kiss_fft allocate the plan's
  // memory itself, which the destructor then gives back.
  explicit FftPlan(int n) : cfg(kiss_fft_alloc(n, 0, nullptr, nullptr)) {}
  ~FftPlan() { kiss_fft_free(cfg); }
  FftPlan(const FftPlan&) = delete;
  FftPlan& operator=(const FftPlan&) = delete;
};

namespace {

constexpr const char* kTarget = "tessel_models::gemma4::audio::feature_extractor";
// Larger FFTs than this are no audio front end; kiss_fft counts its points in an int.
constexpr uint64_t kMaxFftLength = uint64_t{1} << 24;

// The two functions are inverses; 1000 Hz maps to about 1000 mel.
double hz_to_mel(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }
double mel_to_hz(double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); }

// Divides by the length rather than length - 1, which makes the window periodic: a length of 4
// gives about 0, 0.5, 1, 0.5.
std::vector<float> periodic_hann(uint64_t length) {
  std::vector<float> window(length);
  const auto n = static_cast<float>(length);
  for (uint64_t j = 0; j < length; ++j) {
    const float theta = (static_cast<float>(j) * 6.2831855f) / n;
    window[j] = std::fma(-0.5f, std::cos(theta), 0.5f);
  }
  return window;
}

// [bins][mel]: triangles between equally spaced mel points, not scaled by their width.
std::vector<float> mel_triangles(uint64_t feature_size, uint64_t fft_length, uint32_t sampling_rate, double min_hz,
                                 double max_hz) {
  // The spectrum of a real signal mirrors itself, so half the points plus one suffice: 512 points
  // give 257 bins.
  const uint64_t bins = fft_length / 2 + 1;
  const double low = hz_to_mel(min_hz), high = hz_to_mel(max_hz);
  // Two more points than filters, since filter m spans points m to m + 2 and so overlaps its
  // neighbours.
  std::vector<double> points(feature_size + 2);
  for (uint64_t i = 0; i < points.size(); ++i) {
    points[i] = mel_to_hz(low + (static_cast<double>(i) * (high - low)) / static_cast<double>(feature_size + 1));
  }
  // Hertz between bins: at 16000 Hz and 512 points it is 31.25, which puts the last bin, 256, at
  // 8000 Hz.
  const double spacing = static_cast<double>(sampling_rate) / (2.0 * static_cast<double>(fft_length / 2));
  std::vector<float> filters(bins * feature_size, 0.0f);
  for (uint64_t m = 0; m < feature_size; ++m) {
    const double lower = points[m], centre = points[m + 1], upper = points[m + 2];
    // The floor keeps the divisions below defined when neighbouring points coincide, as they do if
    // min_hz equals max_hz.
    const double rise = std::max(centre - lower, 1e-10), fall = std::max(upper - centre, 1e-10);
    for (uint64_t k = 0; k < bins; ++k) {
      const double f = static_cast<double>(k) * spacing;
      // The lower of the rising and falling lines is the triangle. With corners 100, 200 and 300,
      // f = 150 gives min(0.5, 1.5) = 0.5, while f = 350 gives -0.5 and is stored as 0.
      const double weight = std::min((f - lower) / rise, (upper - f) / fall);
      // Stored bin by bin, so that extract_flat can walk the weights of one bin as a contiguous
      // row.
      filters[k * feature_size + m] = weight > 0.0 ? static_cast<float>(weight) : 0.0f;
    }
  }
  return filters;
}

AudioFeatResult<void> check_sizes(const AudioFrameSizes& s, const std::optional<std::vector<float>>& mean,
                                  const std::optional<std::vector<float>>& stddev) {
  // Each would leave the frame count, the bin loop or the normalisation without a value.
  if (s.hop_length == 0) return common::fail(AudioFeatError::config("hop length is 0 samples"));
  if (s.fft_length == 0) return common::fail(AudioFeatError::config("fft_length is 0"));
  // This bound also makes fft_length fit the int that build passes to kiss_fft.
  if (s.fft_length > kMaxFftLength || s.frame_length > kMaxFftLength) {
    return common::fail(AudioFeatError::config("frame of " + std::to_string(s.frame_length) + " samples with an FFT of " +
                                               std::to_string(s.fft_length) + " points is larger than " +
                                               std::to_string(kMaxFftLength)));
  }
  // A list longer than feature_size is accepted and its tail ignored; a shorter one would be read
  // past its end in extract_flat.
  for (const auto& [list, name] : {std::pair{&mean, "per_bin_mean"}, std::pair{&stddev, "per_bin_stddev"}}) {
    if (*list && (*list)->size() < s.feature_size) {
      return common::fail(AudioFeatError::config(std::string(name) + " has " + std::to_string((*list)->size()) +
                                                 " values for " + std::to_string(s.feature_size) + " mel bins"));
    }
  }
  return {};
}

}  // namespace

AudioFeatResult<Gemma4AudioFeatureExtractor> Gemma4AudioFeatureExtractor::from_processor_config_str(
    std::string_view text) {
  const AudioFeatureExtractorConfig config = TRY(read_feature_extractor_config(text));
  return from_config(config);
}

// Derives sample counts from the milliseconds first, then leaves every size check to build.
AudioFeatResult<Gemma4AudioFeatureExtractor> Gemma4AudioFeatureExtractor::from_config(
    const AudioFeatureExtractorConfig& c) {
  return build(derive_frame_sizes(c), c.sampling_rate, c.min_frequency, c.max_frequency, c.preemphasis, c.mel_floor,
               c.input_scale_factor, c.preemphasis_htk_flavor, c.per_bin_mean, c.per_bin_stddev);
}

// Does all the work that does not depend on the audio, so extract_flat only reads members. Sizes
// are checked first, because the allocations and the cast to int below rely on them.
AudioFeatResult<Gemma4AudioFeatureExtractor> Gemma4AudioFeatureExtractor::build(
    const AudioFrameSizes& sizes, uint32_t sampling_rate, double min_frequency, double max_frequency,
    double preemphasis, double mel_floor, double input_scale_factor, bool preemphasis_htk_flavor,
    std::optional<std::vector<float>> per_bin_mean, std::optional<std::vector<float>> per_bin_stddev) {
  TRY_VOID(check_sizes(sizes, per_bin_mean, per_bin_stddev));
  Gemma4AudioFeatureExtractor e;
  // feature_size has no upper bound in check_sizes, so a huge filter bank shows up here as a
  // failed allocation and is returned as a config error.
  try {
    e.window_ = periodic_hann(sizes.frame_length);
    e.mel_filters_ = mel_triangles(sizes.feature_size, sizes.fft_length, sampling_rate, min_frequency, max_frequency);
  } catch (const std::bad_alloc&) {
    return common::fail(AudioFeatError::config("failed to allocate the filter bank of " +
                                               std::to_string(sizes.feature_size) + " mel bins"));
  }
  // Held by shared pointer because FftPlan itself cannot be copied.
  auto plan = std::make_shared<FftPlan>(static_cast<int>(sizes.fft_length));
  if (plan->cfg == nullptr) {
    return common::fail(AudioFeatError::config("cannot plan an FFT of " + std::to_string(sizes.fft_length) + " points"));
  }
  e.fft_plan_ = std::move(plan);
  e.per_bin_mean_ = std::move(per_bin_mean);
  e.per_bin_stddev_ = std::move(per_bin_stddev);
  e.feature_size_ = sizes.feature_size;
  e.frame_length_ = sizes.frame_length;
  e.hop_length_ = sizes.hop_length;
  e.fft_length_ = sizes.fft_length;
  e.preemphasis_ = preemphasis;
  e.sampling_rate_ = sampling_rate;
  e.mel_floor_ = static_cast<float>(mel_floor);
  e.input_scale_factor_ = static_cast<float>(input_scale_factor);
  e.preemphasis_htk_flavor_ = preemphasis_htk_flavor;
  COMMON_LOG(common::LogLevel::Debug, kTarget, "Gemma4AudioFeatureExtractor built",
             {common::LogField::number("feature_size", sizes.feature_size),
              common::LogField::number("sampling_rate", sampling_rate),
              common::LogField::number("frame_length", sizes.frame_length),
              common::LogField::number("hop_length", sizes.hop_length),
              common::LogField::number("fft_length", sizes.fft_length),
              common::LogField::number("num_fft_bins", e.num_fft_bins())});
  return e;
}

// Counts frames over the signal with half a frame of zeros in front. A frame needs frame_length_ +
// 1 samples, the extra one being read by the pre-emphasis that looks ahead. With frames of 320 and
// a hop of 160, 16000 samples give (16160 - 321) / 160 + 1 = 99.
uint64_t Gemma4AudioFeatureExtractor::frame_count(uint64_t n_samples) const {
  const uint64_t padded = n_samples + frame_length_ / 2;
  // Must come before the subtraction below, which is unsigned and would wrap.
  if (padded < frame_length_ + 1) return 0;
  return (padded - (frame_length_ + 1)) / hop_length_ + 1;
}

// Returns the frames one after another, feature_size_ values each; input too short for a single
// frame is an error, not an empty result.
AudioFeatResult<std::vector<float>> Gemma4AudioFeatureExtractor::extract_flat(std::span<const float> samples) const {
  const uint64_t n = samples.size();
  if (common::log_enabled(common::LogLevel::Debug)) {
    common::log(common::LogLevel::Debug, kTarget, "extract", {common::LogField::number("n_samples", n)});
  }
  const uint64_t pad = frame_length_ / 2;
  const uint64_t frames = frame_count(n);
  // The reported minimum leaves out the zeros added in front: frames of 320 need 321 - 160 = 161
  // samples.
  if (frames == 0) return common::fail(AudioFeatError{AudioFeatError::Kind::TooShort, {}, n, frame_length_ + 1 - pad});

  std::vector<float> padded(pad + n, 0.0f);
  // A factor within 2^-23 of 1 counts as 1, and the samples are copied untouched.
  const bool scale = std::fabs(input_scale_factor_ - 1.0f) > 0x1.0p-23f;
  for (uint64_t i = 0; i < n; ++i) padded[pad + i] = scale ? samples[i] * input_scale_factor_ : samples[i];

  const auto p = static_cast<float>(preemphasis_);
  const uint64_t fl = frame_length_, bins = num_fft_bins(), mels = feature_size_;
  // A frame longer than the FFT is cut to its first fft_length_ samples; a shorter one is filled
  // up with zeros below.
  const uint64_t used = std::min(fl, fft_length_);
  std::vector<float> emphasised(fl);
  std::vector<kiss_fft_cpx> in(fft_length_), out(fft_length_);
  std::vector<float> magnitude(bins);
  // Starts at zero because the mel loop adds into it.
  std::vector<float> result(frames * mels);
  for (uint64_t f = 0; f < frames; ++f) {
    const float* x = padded.data() + f * hop_length_;
    if (p > 0.0f && preemphasis_htk_flavor_) {
      // The first sample has no predecessor within the frame, so it is scaled by 1 - p instead:
      // 0.03 of its value for p = 0.97.
      if (fl > 0) emphasised[0] = (1.0f - p) * x[0];
      // Reads from x, not from `emphasised`, so the filter never feeds on its own output.
      for (uint64_t j = 1; j < fl; ++j) emphasised[j] = std::fma(-p, x[j - 1], x[j]);
    } else if (p > 0.0f) {
      // At j = fl - 1 this reads x[fl], one past the frame; the + 1 in frame_count guarantees that
      // sample even for the last frame.
      for (uint64_t j = 0; j < fl; ++j) emphasised[j] = std::fma(-p, x[j], x[j + 1]);
    } else {
      std::copy(x, x + fl, emphasised.begin());
    }
    for (uint64_t j = 0; j < fft_length_; ++j) in[j] = {j < used ? emphasised[j] * window_[j] : 0.0f, 0.0f};
    kiss_fft(fft_plan_->cfg, in.data(), out.data());
    // Takes the magnitude, not its square, so the mel sums are linear in amplitude.
    for (uint64_t k = 0; k < bins; ++k) magnitude[k] = std::hypot(out[k].r, out[k].i);

    float* mel = result.data() + f * mels;
    for (uint64_t k = 0; k < bins; ++k) {
      const float a = magnitude[k];
      const float* weights = mel_filters_.data() + k * mels;
      for (uint64_t m = 0; m < mels; ++m) mel[m] += a * weights[m];
    }
    // The floor is added, not used as a minimum, so it shifts every value slightly. It also keeps
    // silence finite: a floor of 0.001 gives about -6.91.
    for (uint64_t m = 0; m < mels; ++m) mel[m] = std::log(mel[m] + mel_floor_);
    // The mean must go before the division: a value of -6 with mean -4 and deviation 2 becomes -1.
    if (per_bin_mean_) {
      for (uint64_t m = 0; m < mels; ++m) mel[m] -= (*per_bin_mean_)[m];
    }
    if (per_bin_stddev_) {
      for (uint64_t m = 0; m < mels; ++m) mel[m] /= (*per_bin_stddev_)[m];
    }
  }
  if (common::log_enabled(common::LogLevel::Debug)) {
    common::log(common::LogLevel::Debug, kTarget, "extract done",
                {common::LogField::number("num_frames", frames), common::LogField::number("feature_size", mels)});
  }
  return result;
}

AudioFeatResult<std::vector<std::vector<float>>> Gemma4AudioFeatureExtractor::extract(
    std::span<const float> samples) const {
  const std::vector<float> flat = TRY(extract_flat(samples));
  const uint64_t mels = feature_size_;
  // With no mel bins `flat` is empty and cannot be divided by, so the count is taken afresh and
  // yields that many empty rows.
  const uint64_t frames = mels == 0 ? frame_count(samples.size()) : flat.size() / mels;
  std::vector<std::vector<float>> out(frames);
  for (uint64_t f = 0; f < frames; ++f) out[f].assign(flat.begin() + f * mels, flat.begin() + (f + 1) * mels);
  return out;
}

}  // namespace tessel::models::gemma4::audio
