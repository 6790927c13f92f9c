#pragma once
// Mono samples to the 16 kHz rate of the speech-recognition front end.

#include <cstdint>
#include <span>
#include <vector>

namespace tessel::audio {

// Plain linear interpolation (no low-pass filter); the output holds round(n * 16000 / rate)
// samples, halves away from zero. A copy at 16000 Hz; nothing for no samples or a rate of 0.
std::vector<float> resample_to_16k(std::span<const float> samples, uint32_t rate);

}  // namespace tessel::audio
