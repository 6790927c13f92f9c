#pragma once
// A media file's sound as the speech model takes it: ffmpeg decodes the file's default audio
// stream to 16 kHz mono 32-bit float samples on its standard output, handed on a window at a
// time, so what a file costs in memory is one window whatever it declares or holds. The decoder
// runs with a time limit and an output cap that follow the duration the file declares, so a
// file that never ends (or a hung decoder) cannot stall a pass, and what a file declares is held
// against what it decodes to.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "quarry/core/error.h"

namespace quarry::transcribe {

inline constexpr int kSampleRate = 16'000;
// The longest recording transcribed; a file that declares more is refused before it is decoded.
inline constexpr double kMaxAudioSeconds = 10 * 3600;
// Below this a stream cannot carry speech (a telephone line samples at 8000 Hz); a file that
// declares such a stream is a header made to expand into hours of resampled nothing.
inline constexpr int kMinSourceSampleRate = 4000;

struct DecodeLimits {
  double max_seconds = kMaxAudioSeconds;  // of audio; more ends the decoder
  std::chrono::milliseconds time_limit{};
};

// The limits for a file whose container declares `seconds` (none when it declares nothing).
// Declared durations are estimates (a variable-rate MP3 without an index is guessed from its
// first frames), so the cap leaves generous room above them.
DecodeLimits decode_limits(std::optional<double> seconds, std::chrono::milliseconds time_floor);

struct DecoderOptions {
  // The ffmpeg program; none: find_ffmpeg(). ffprobe is looked for beside it.
  std::optional<std::filesystem::path> ffmpeg;
  // Time every decode may take, on top of a share of the audio's length.
  std::chrono::milliseconds time_floor{std::chrono::minutes(2)};
};

// "/usr/local/bin/ffmpeg" when that exists, else "/usr/bin/ffmpeg" when that exists, else
// "ffmpeg" looked up on the search path.
std::filesystem::path find_ffmpeg();

// Takes one window of samples; an error ends the decode and is its result.
using SampleWindowSink = std::function<Result<void>(std::span<const float> window)>;

// Decodes the file at `path` and hands its samples to `sink` in order, `window_samples` at a time
// (the last window shorter), holding one window. Refused before decoding: a file that declares
// more than kMaxAudioSeconds or an audio stream below kMinSourceSampleRate. Refused after: a
// file that decodes to far less than it declares (as the cap refuses far more while it
// decodes). Returns the number of samples; messages name the file `shown_as`. The time `sink`
// takes is not counted against the decoder's time limit.
Result<uint64_t> decode_audio_windows(const std::filesystem::path& path, const std::filesystem::path& shown_as,
                                      size_t window_samples, const SampleWindowSink& sink,
                                      const DecoderOptions& options = {});

// Every sample of the file at once, for recordings known to be short (tests, benchmarks).
Result<std::vector<float>> decode_audio(const std::filesystem::path& path, const std::filesystem::path& shown_as,
                                        const DecoderOptions& options = {});

}  // namespace quarry::transcribe
