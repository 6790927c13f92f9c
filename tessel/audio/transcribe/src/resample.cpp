/*
 * Brings audio to 16 kHz by linear interpolation between neighbouring input samples; input already
 * at that rate is copied unchanged.
 */
#include "tessel/audio/resample.h"

#include <cmath>

namespace tessel::audio {

std::vector<float> resample_to_16k(std::span<const float> samples, uint32_t rate) {
  const size_t n = samples.size();
  if (n == 0 || rate == 0) return {};
  if (rate == 16000) return {samples.begin(), samples.end()};
  const double ratio = 16000.0 / double(rate);
  std::vector<float> out(size_t(std::round(ratio * double(n))));
  for (size_t i = 0; i < out.size(); ++i) {
    // From 8000 Hz the ratio is 2, so output 3 falls at position 1.5, halfway between inputs 1 and
    // 2.
    const double position = double(i) / ratio;
    const size_t j = size_t(std::floor(position));
    if (j + 1 < n) {
      // The weight in double, the blend in single precision: product, then sum.
      const float f = float(position - double(j));
      const float step = samples[j + 1] - samples[j];
      const float scaled = step * f;
      out[i] = samples[j] + scaled;
    } else {
      // No right neighbour is left here, so the last sample is repeated.
      out[i] = samples[n - 1];
    }
  }
  return out;
}

}  // namespace tessel::audio
