// Extraction: reflect-padded frames through the window and a 400-point FFT (frames split over
// threads, one shared read-only plan), power spectra times the filterbank on the runtime, then
// the log10 clamp to 8 decades below the loudest value and the (x + 4) / 4 scaling.

#include <kiss_fft.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/audio/mel.h"
#include "tessel/mlx/memory.h"
#include "tessel/mlx/ops.h"

namespace tessel::audio {

struct MelExtractor::FftPlan {
  kiss_fft_cfg cfg = nullptr;
  FftPlan() : cfg(kiss_fft_alloc(kMelFftSize, 0, nullptr, nullptr)) {}
  ~FftPlan() { kiss_fft_free(cfg); }
  FftPlan(const FftPlan&) = delete;
  FftPlan& operator=(const FftPlan&) = delete;
};

namespace {

constexpr const char* kTarget = "tessel_audio::mel";
constexpr int kPad = kMelFftSize / 2;
constexpr int kFramesPerTask = 64;

// The padded window with what lies around it.
struct Extended {
  const std::vector<float>& x;     // the window, zero-padded to 30 s
  std::span<const float> before;   // the input before the window
  std::span<const float> after;    // the input after a full window

  // Sample i of the window extended by 200 at each end: the neighbouring audio where there is
  // some, the input mirrored about its first sample before it (that sample not repeated), the
  // window mirrored about its last sample when nothing follows it, and 0 past the input's end.
  float at(int64_t i) const {
    const int64_t n = int64_t(x.size());
    const int64_t lead = int64_t(before.size());
    int64_t k = i - kPad;
    if (k < 0) {
      int64_t j = lead + k;  // from the input's first sample
      if (j >= 0) return before[size_t(j)];
      j = -j;
      if (j < lead) return before[size_t(j)];
      k = j - lead;
    } else if (k >= n) {
      if (!after.empty()) return k - n < int64_t(after.size()) ? after[size_t(k - n)] : 0.0f;
      k = 2 * (n - 1) - k;
    }
    return k >= 0 && k < n ? x[size_t(k)] : 0.0f;
  }
};

// Power spectra of frames [f0, f1) into rows of `power` (201 values each). kiss_fft reads the
// plan only, as long as input and output are different buffers.
void power_spectra(const kiss_fft_cfg cfg, const Extended& x, const std::vector<float>& window, int f0, int f1,
                   float* power) {
  kiss_fft_cpx in[kMelFftSize], out[kMelFftSize];
  for (int t = f0; t < f1; ++t) {
    const int64_t start = int64_t(t) * kMelHop;
    for (int n = 0; n < kMelFftSize; ++n) {
      in[n].r = x.at(start + n) * window[n];
      in[n].i = 0.0f;
    }
    kiss_fft(cfg, in, out);
    float* row = power + size_t(t) * kMelBins;
    for (int k = 0; k < kMelBins; ++k) {
      const float re2 = out[k].r * out[k].r, im2 = out[k].i * out[k].i;
      row[k] = re2 + im2;
    }
  }
}

}  // namespace

std::string MelError::display() const {
  switch (kind) {
    case Kind::Config: return "mel config error: " + message;
    case Kind::Empty: return "audio is empty after processing";
  }
  return message;
}

MelResult<MelExtractor> MelExtractor::create(uint32_t n_mels) {
  if (n_mels == 0) return common::fail(MelError{MelError::Kind::Config, "n_mels must be > 0"});
  MelExtractor mel;
  mel.n_mels_ = n_mels;
  mel.window_ = mel_window();
  mel.filters_ = mel_filterbank(n_mels);
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(mel.filters_.data()), mel.filters_.size() * 4);
  auto filters = mlx::Array::from_bytes(bytes, {kMelBins, int32_t(n_mels)}, mlx::Dtype::F32);
  if (!filters.ok()) return common::fail(MelError{MelError::Kind::Config, filters.error().display()});
  mel.filters_array_ = std::move(filters).value();
  mel.fft_ = std::make_shared<FftPlan>();
  COMMON_LOG(common::LogLevel::Debug, kTarget, "MelExtractor built",
             {common::LogField::number("n_mels", n_mels), common::LogField::number("n_fft_bins", kMelBins)});
  return mel;
}

MelResult<std::vector<float>> MelExtractor::extract_flat(std::span<const float> samples) const {
  return extract_flat(samples, {}, {});
}

MelResult<std::vector<float>> MelExtractor::extract_flat(std::span<const float> samples, std::span<const float> before,
                                                         std::span<const float> after) const {
  if (samples.empty()) return common::fail(MelError{MelError::Kind::Empty, {}});
  std::vector<float> x(samples.begin(), samples.begin() + std::min<size_t>(samples.size(), kMelWindowSamples));
  // A short window is the end of the input: zeros follow it, whatever the caller passes.
  if (x.size() < size_t(kMelWindowSamples)) after = {};
  x.resize(kMelWindowSamples, 0.0f);
  const Extended extended{x, before, after};

  // The 3001st frame of the padded window is dropped, so it is not computed.
  std::vector<float> power(size_t(kMelFrames) * kMelBins);
  const int tasks = (kMelFrames + kFramesPerTask - 1) / kFramesPerTask;
  const int threads = std::clamp(mlx::memory::worker_threads(), 1, tasks);
  std::atomic<int> next{0};
  auto work = [&] {
    for (int task; (task = next.fetch_add(1)) < tasks;)
      power_spectra(fft_->cfg, extended, window_, task * kFramesPerTask, std::min(kMelFrames, (task + 1) * kFramesPerTask),
                    power.data());
  };
  std::vector<std::thread> helpers;
  for (int i = 1; i < threads; ++i) helpers.emplace_back(work);
  work();
  for (std::thread& t : helpers) t.join();

  std::vector<float> bands(size_t(kMelFrames) * n_mels_);
  {
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(power.data()), power.size() * 4);
    auto product = [&]() -> Result<std::vector<uint8_t>> {
      mlx::Array p = TRY(mlx::Array::from_bytes(bytes, {kMelFrames, kMelBins}, mlx::Dtype::F32));
      mlx::Array b = TRY(mlx::ops::matmul::matmul(p, filters_array_, mlx::Device::Gpu));
      return b.to_bytes();
    }();
    // Memory exhaustion is the only way here; the extraction reports it as a configuration
    // failure of the runtime rather than aborting.
    if (!product.ok()) return common::fail(MelError{MelError::Kind::Config, product.error().display()});
    std::memcpy(bands.data(), product->data(), bands.size() * sizeof(float));
  }

  float max_log = -std::numeric_limits<float>::infinity();
  for (float& v : bands) {
    v = std::log10(v > 1e-10f ? v : 1e-10f);  // NaN counts as the floor
    max_log = std::max(max_log, v);
  }
  const float floor = max_log - 8.0f;
  for (float& v : bands) v = (std::max(v, floor) + 4.0f) * 0.25f;
  COMMON_LOG(common::LogLevel::Debug, kTarget, "mel extraction complete",
             {common::LogField::number("n_frames", kMelFrames), common::LogField::number("n_mels", n_mels_)});
  return bands;
}

MelResult<std::vector<std::vector<float>>> MelExtractor::extract(std::span<const float> samples) const {
  std::vector<float> flat = TRY(extract_flat(samples));
  std::vector<std::vector<float>> frames(kMelFrames);
  for (int t = 0; t < kMelFrames; ++t)
    frames[t].assign(flat.begin() + size_t(t) * n_mels_, flat.begin() + size_t(t + 1) * n_mels_);
  return frames;
}

}  // namespace tessel::audio
