#pragma once
// The test signals of the audio fixtures, made exactly as make_audio_fixtures.py makes them.

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

namespace tessel::models::gemma4::audio {

inline std::vector<float> test_signal(const std::string& kind, size_t n) {
  std::vector<float> out(n, 0.0f);
  if (kind == "sine") {
    // Two tones over faint noise (see the generator).
    const std::vector<float> noise = test_signal("noise", n);
    for (size_t i = 0; i < n; ++i) {
      const auto x = static_cast<double>(i);
      const double tones = 0.5 * std::sin(2 * std::numbers::pi * 440.0 * x / 16000.0) +
                           0.25 * std::sin(2 * std::numbers::pi * 3000.0 * x / 16000.0);
      out[i] = static_cast<float>(tones + 0.01 * static_cast<double>(noise[i]));
    }
  } else if (kind == "noise") {
    uint32_t state = 12345;
    for (size_t i = 0; i < n; ++i) {
      state = state * 1664525u + 1013904223u;
      out[i] = static_cast<float>(static_cast<double>(state >> 8) / 16777216.0 * 2.0 - 1.0);
    }
  }
  return out;
}

}  // namespace tessel::models::gemma4::audio
