// The window and the mel filterbanks, computed in double precision and stored as floats.

#include <algorithm>
#include <cmath>
#include <numbers>

#include "tessel/audio/mel.h"

namespace tessel::audio {
namespace {

// Half the 16 kHz sample rate, so it is both the frequency of the last FFT bin and the upper edge
// of the Slaney bands.
constexpr double kTopHz = 8000.0;

// Slaney's scale: linear below 1 kHz, logarithmic above.
constexpr double kSlaneyLogStep = 0.06875177742094912;  // ln(6.4) / 27
// The branches meet at 1000 Hz, where 3 * 1000 / 200 = 15; slaney_hz switches back at that same
// 15, so the two stay inverses only if they change together. 8000 Hz maps to about 45.25.
double slaney_mel(double hz) { return hz < 1000.0 ? 3.0 * hz / 200.0 : 15.0 + std::log(hz / 1000.0) / kSlaneyLogStep; }
double slaney_hz(double mel) { return mel < 15.0 ? 200.0 * mel / 3.0 : 1000.0 * std::exp((mel - 15.0) * kSlaneyLogStep); }

double htk_hz(double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); }

// Triangles between consecutive edges, scaled to unit area (2 / width).
std::vector<float> triangles(uint32_t n_mels, const std::vector<double>& edges) {
  std::vector<double> bin_hz(kMelBins);
  for (int k = 0; k < kMelBins - 1; ++k) bin_hz[k] = double(k) * kMelSampleRate / kMelFftSize;
  bin_hz[kMelBins - 1] = kTopHz;
  std::vector<float> filters(size_t(kMelBins) * n_mels, 0.0f);
  for (uint32_t m = 0; m < n_mels; ++m) {
    const double lower = edges[m], centre = edges[m + 1], upper = edges[m + 2];
    // The 1e-12 floors here and below keep coinciding edges from dividing by zero.
    const double scale = 2.0 / std::max(upper - lower, 1e-12);
    for (int k = 0; k < kMelBins; ++k) {
      const double rising = (bin_hz[k] - lower) / std::max(centre - lower, 1e-12);
      const double falling = (upper - bin_hz[k]) / std::max(upper - centre, 1e-12);
      // The smaller slope peaks at 1 on the centre and goes negative outside the band, where the
      // clamp gives 0. For 80 bands, band 0 spans 0 to 74.48 Hz around 37.24, so the 40 Hz bin
      // gets 0.926 * 2 / 74.48 = 0.0249. Bins are the rows, as the [201, n_mels] matmul operand
      // requires.
      filters[size_t(k) * n_mels + m] = float(std::max(std::min(rising, falling), 0.0) * scale);
    }
  }
  return filters;
}

}  // namespace

std::vector<float> mel_window() {
  std::vector<float> w(kMelFftSize);
  const float two_pi = 2.0f * std::numbers::pi_v<float>;
  for (int n = 0; n < kMelFftSize; ++n) {
    // Dividing by 400 rather than 399 makes the window periodic: sample 400 would be the next
    // zero.
    const float a = (float(n) * two_pi) / float(kMelFftSize);
    w[n] = std::fma(-0.5f, std::cos(a), 0.5f);
  }
  return w;
}

std::vector<float> mel_filterbank(uint32_t n_mels) {
  // Band m uses edges m to m + 2, so n_mels bands need two extra edges and each band's centre is
  // the next one's lower edge.
  std::vector<double> edges(n_mels + 2);
  if (n_mels == 80 || n_mels == 128) {
    const double low = slaney_mel(0.0), high = slaney_mel(kTopHz);
    for (uint32_t j = 0; j < n_mels + 2; ++j) edges[j] = slaney_hz(low + (high - low) * double(j) / double(n_mels + 1));
  } else {
    const double mel_max = 2840.023046708319;  // 2595 * log10(1 + 8000 / 700)
    for (uint32_t j = 0; j < n_mels + 2; ++j) edges[j] = htk_hz((mel_max * double(j)) / double(n_mels + 1));
  }
  return triangles(n_mels, edges);
}

}  // namespace tessel::audio
