#pragma once
// The log-mel front end of the speech-recognition encoder: one 30-second window of 16 kHz mono
// audio becomes 3000 frames (10 ms apart) of n_mels log-compressed band energies.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "tessel/mlx/array.h"

namespace tessel::audio {

struct MelError {
  enum class Kind : uint8_t { Config, Empty };
  Kind kind = Kind::Empty;
  std::string message;  // Config only

  std::string display() const;
};

template <class T>
using MelResult = common::Result<T, MelError>;

inline constexpr int kMelFftSize = 400;
inline constexpr int kMelHop = 160;
inline constexpr int kMelBins = 201;
inline constexpr int kMelSampleRate = 16000;
inline constexpr int kMelWindowSamples = 480000;
inline constexpr int kMelFrames = 3000;

// The periodic Hann window of 400 samples.
std::vector<float> mel_window();
// The filterbank, 201 rows (FFT bins) of n_mels weights: the Slaney scale with area
// normalisation for 80 and 128 bands, the HTK scale for any other count.
std::vector<float> mel_filterbank(uint32_t n_mels);

class MelExtractor {
 public:
  // Fails with Config "n_mels must be > 0" for 0 bands.
  static MelResult<MelExtractor> create(uint32_t n_mels);

  // At most 480000 samples (zero-padded to that length) -> 3000 frames of n_mels values.
  MelResult<std::vector<std::vector<float>>> extract(std::span<const float> samples) const;
  // The same frames laid out row after row: [3000 * n_mels].
  MelResult<std::vector<float>> extract_flat(std::span<const float> samples) const;
  // A window of a longer input: the first and last frames, which reach 200 samples past the
  // window's ends, read the audio before and after it where there is some (as one transform
  // over the whole input would), and mirror the window only at the ends of the input. `after`
  // is read only when the window fills the 30 s.
  MelResult<std::vector<float>> extract_flat(std::span<const float> samples, std::span<const float> before,
                                             std::span<const float> after) const;

  uint32_t n_mels() const { return n_mels_; }
  const std::vector<float>& window() const { return window_; }
  const std::vector<float>& filters() const { return filters_; }

 private:
  struct FftPlan;
  MelExtractor() = default;

  uint32_t n_mels_ = 0;
  std::vector<float> window_;
  std::vector<float> filters_;  // [201, n_mels]
  mlx::Array filters_array_;    // the same, for the runtime's matmul
  std::shared_ptr<const FftPlan> fft_;  // read-only, used by every extracting thread at once
};

}  // namespace tessel::audio
