#pragma once
// Mono samples to the 16 kHz rate of the speech-recognition front end, band-limited: FFmpeg's
// resampler low-passes below the new Nyquist frequency, so a 44.1 or 48 kHz upload does not
// fold what lies above 8 kHz back into the speech band.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tessel::audio {

inline constexpr uint32_t kSpeechSampleRate = 16000;

// A stream of mono samples at one rate converted piece by piece, so that a long input is
// never held at its own rate. The output is aligned with the input (the filter's delay is
// taken out) and holds about n * 16000 / rate samples in all.
class Resampler {
 public:
  // A rate of 0 or 16000 passes samples through unchanged.
  explicit Resampler(uint32_t input_rate);
  ~Resampler();
  Resampler(Resampler&&) noexcept;
  Resampler& operator=(Resampler&&) noexcept;

  // Appends to `out` what the samples so far complete.
  void push(std::span<const float> samples, std::vector<float>& out);
  // Appends the rest held inside the filter; nothing more may be pushed afterwards.
  void finish(std::vector<float>& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
  uint32_t input_rate_;
};

// The whole input at once. A copy at 16000 Hz; nothing for no samples or a rate of 0.
std::vector<float> resample_to_16k(std::span<const float> samples, uint32_t rate);

}  // namespace tessel::audio
