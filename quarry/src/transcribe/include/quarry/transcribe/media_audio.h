#pragma once
// A media file's sound as the speech model takes it: ffmpeg decodes the file's default audio
// stream to 16 kHz mono 32-bit float samples on its standard output. It runs with a time limit
// and an output cap that follow the duration the file declares, so a file that never ends (or
// a hung decoder) cannot fill the memory or stall a pass.

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "quarry/core/error.h"

namespace quarry::transcribe {

inline constexpr int kSampleRate = 16'000;
// The longest recording transcribed, whatever a file declares: its samples are held in memory.
inline constexpr double kMaxAudioSeconds = 10 * 3600;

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

// The samples of the file at `path`; messages name it `shown_as`.
Result<std::vector<float>> decode_audio(const std::filesystem::path& path, const std::filesystem::path& shown_as,
                                        const DecoderOptions& options = {});

}  // namespace quarry::transcribe
