// An uploaded audio file: whatever the bytes, decoding gives mono samples at a positive rate
// or one of its own errors, and reads nothing outside the buffer.

#include <cstdint>
#include <span>

#include "common/log.h"
#include "tessel/audio/wav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    common::set_min_log_level(common::LogLevel::Error);
    return true;
  }();
  (void)quiet;
  // A short limit keeps each run fast; a small file can claim hours of audio.
  auto decoded = tessel::audio::WavDecoder(60).decode(std::span<const uint8_t>(data, size));
  if (decoded.ok() && decoded->sample_rate == 0) __builtin_trap();
  return 0;
}
