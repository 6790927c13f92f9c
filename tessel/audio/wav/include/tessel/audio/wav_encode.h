#pragma once
// The WAV writer of synthesized speech: mono 16-bit integer PCM behind the 44-byte RIFF header.

#include <cstdint>
#include <span>
#include <vector>

namespace tessel::audio {

inline constexpr size_t kWavHeaderBytes = 44;

// Each sample clamped to [-1, 1], times 32767, rounded half away from zero (NaN gives 0), so
// -32768 never occurs. Cannot fail.
std::vector<uint8_t> encode_wav(std::span<const float> samples, uint32_t sample_rate);

}  // namespace tessel::audio
