#include "quarry/transcribe/media_audio.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "quarry/core/text.h"

namespace quarry::transcribe {

namespace {

static_assert(std::endian::native == std::endian::little, "ffmpeg's f32le samples are read in place");

constexpr size_t kBytesPerSecond = kSampleRate * sizeof(float);

// ffmpeg decodes audio hundreds of times faster than it plays; a twentieth of the playing time
// is far more than it needs.
constexpr double kDecodeShareOfLength = 1.0 / 20;

// The demuxers of the containers quarry takes as audio and video (mp3; mp4, m4a and mov; wav;
// ogg, oga and opus; flac; mkv and webm; raw AAC). A file of another format is refused before it
// is read, whatever its name says: a playlist (HLS, concat, ...) named .mp3 would otherwise make
// the decoder open the files it lists, anywhere on the machine, and decode all of them.
constexpr const char* kAcceptedDemuxers = "mp3,mov,wav,ogg,flac,matroska,aac";

// The input options both ffprobe and ffmpeg take: local files only, accepted containers only.
std::vector<std::string> input_args(const std::filesystem::path& path) {
  return {"-protocol_whitelist", "file", "-format_whitelist", kAcceptedDemuxers, "-i", path.string()};
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", seconds);
  return text;
}

// The duration the container declares, as ffprobe reads it; none when it cannot tell.
std::optional<double> declared_seconds(const std::filesystem::path& ffmpeg, const std::filesystem::path& path) {
  std::filesystem::path ffprobe = ffmpeg.has_parent_path() ? ffmpeg.parent_path() / "ffprobe" : "ffprobe";
  std::vector<std::string> args = {"-v", "error", "-show_entries", "format=duration", "-of",
                                   "default=noprint_wrappers=1:nokey=1"};
  for (auto& arg : input_args(path)) args.push_back(std::move(arg));
  common::ChildOptions options;
  options.time_limit = std::chrono::seconds(30);
  options.max_stdout = 4096;
  auto run = common::run_child(ffprobe, args, options);
  if (!run.ok() || !run->succeeded()) return std::nullopt;
  std::string text(quarry::text::trim(run->out));
  char* end = nullptr;
  double seconds = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || !std::isfinite(seconds) || seconds < 0) return std::nullopt;
  return seconds;
}

// "ffmpeg failed for {file}: {why}", with what ffmpeg said on its error stream.
Error ffmpeg_failed(const std::string& shown, std::string why, const std::string& err) {
  std::string said(quarry::text::trim(err));
  if (!why.empty() && !said.empty()) why += ": ";
  return Error("ffmpeg failed for " + shown + ": " + why + said);
}

}  // namespace

DecodeLimits decode_limits(std::optional<double> seconds, std::chrono::milliseconds time_floor) {
  DecodeLimits limits;
  if (seconds) limits.max_seconds = std::min(kMaxAudioSeconds, 2 * *seconds + 60);
  limits.time_limit = time_floor + std::chrono::milliseconds(static_cast<int64_t>(
                                       std::ceil(limits.max_seconds * kDecodeShareOfLength * 1000)));
  return limits;
}

std::filesystem::path find_ffmpeg() {
  for (const char* candidate : {"/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg"}) {
    std::error_code ec;
    if (std::filesystem::exists(candidate, ec)) return candidate;
  }
  return "ffmpeg";
}

Result<std::vector<float>> decode_audio(const std::filesystem::path& path, const std::filesystem::path& shown_as,
                                        const DecoderOptions& options) {
  const std::filesystem::path ffmpeg = options.ffmpeg.value_or(find_ffmpeg());
  const std::optional<double> declared = declared_seconds(ffmpeg, path);
  const DecodeLimits limits = decode_limits(declared, options.time_floor);
  const size_t max_bytes = static_cast<size_t>(limits.max_seconds) * kBytesPerSecond;

  std::vector<float> samples;
  if (declared) samples.reserve(static_cast<size_t>(std::min(limits.max_seconds, *declared + 1) * kSampleRate));
  size_t bytes = 0;
  bool over_cap = false;
  common::ChildOptions child;
  child.time_limit = limits.time_limit;
  child.on_stdout = [&](std::string_view piece) {
    if (bytes + piece.size() > max_bytes) {
      over_cap = true;
      return false;
    }
    samples.resize((bytes + piece.size() + sizeof(float) - 1) / sizeof(float));
    std::memcpy(reinterpret_cast<char*>(samples.data()) + bytes, piece.data(), piece.size());
    bytes += piece.size();
    return true;
  };
  std::vector<std::string> args = {"-v", "error", "-nostdin"};
  for (auto& arg : input_args(path)) args.push_back(std::move(arg));
  for (const char* arg : {"-vn", "-ar", "16000", "-ac", "1", "-f", "f32le", "pipe:1"}) args.emplace_back(arg);
  auto run = common::run_child(ffmpeg, args, child);
  if (!run.ok())
    return common::fail(Error(run.error().message()).context("could not run ffmpeg — install it with `sudo apt install ffmpeg`"));

  const std::string shown = shown_as.string();
  switch (run->ending) {
    case common::ChildEnding::Exited:
      if (run->exit_code != 0) {
        if (run->err.find("not on whitelist") != std::string::npos) {
          return common::fail(Error("ffmpeg failed for " + shown +
                                    ": it is not an audio or video container quarry reads (a playlist, or another "
                                    "format that can refer to other files, is not followed)"));
        }
        return common::fail(ffmpeg_failed(shown, "", run->err));
      }
      break;
    case common::ChildEnding::Signalled:
      return common::fail(ffmpeg_failed(shown, "killed by signal " + std::to_string(run->signal), run->err));
    case common::ChildEnding::TimedOut:
      return common::fail(ffmpeg_failed(
          shown, "it did not finish within " + seconds_text(std::chrono::duration<double>(limits.time_limit).count()) + " s",
          run->err));
    case common::ChildEnding::OutputTooLarge:
    case common::ChildEnding::Stopped: {
      std::string why = over_cap ? "it decoded more than " + seconds_text(limits.max_seconds) + " s of audio" +
                                       (declared ? " from a file that declares " + seconds_text(*declared) + " s" : "")
                                 : "it was stopped";
      return common::fail(ffmpeg_failed(shown, why, run->err));
    }
  }
  samples.resize(bytes / sizeof(float));  // trailing bytes of an incomplete sample are dropped
  if (samples.empty()) return common::fail(Error("no audio stream in " + shown));
  return samples;
}

}  // namespace quarry::transcribe
