/*
 * Turns a media file into samples by running ffprobe and then ffmpeg as child processes. What
 * ffprobe reports can refuse the file at once, and otherwise sets the byte cap and time limit for
 * ffmpeg. The output arrives in pieces of any size, which a callback packs into one reused window
 * and passes to the sink. After the child ends, its ending is checked, then the decoded length,
 * and only then is the partly filled last window handed on. The sink may therefore already have
 * taken full windows of a file that is refused in the end.
 */
#include "quarry/transcribe/media_audio.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/declared_length.h"
#include "quarry/core/text.h"

namespace quarry::transcribe {

namespace {

static_assert(std::endian::native == std::endian::little, "ffmpeg's f32le samples are read in place");

// 16,000 samples of 4 bytes: 64,000 bytes for each second of audio.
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
  // The whitelists must stand before "-i", because ffmpeg applies options to the next file named
  // after them.
  return {"-protocol_whitelist", "file", "-format_whitelist", kAcceptedDemuxers, "-i", path.string()};
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", seconds);
  return text;
}

// What the container declares, as ffprobe reads it; a value it cannot tell stays empty.
struct Declared {
  std::optional<double> seconds;
  // The minimum over the audio streams, so one stream that is too slow refuses the file even
  // beside a normal one.
  std::optional<int> lowest_sample_rate;  // of its audio streams
};

// The copy supplies the terminating zero that strtod needs and a string_view need not have. The
// whole text must be a finite number of at least 0: "44100" passes, while "N/A", "12x", "inf",
// "-1" and empty text give nothing.
std::optional<double> number(std::string_view text) {
  const std::string value(text);
  char* end = nullptr;
  const double n = std::strtod(value.c_str(), &end);
  if (end == value.c_str() || *end != '\0' || !std::isfinite(n) || n < 0) return std::nullopt;
  return n;
}

// Best effort: when ffprobe is missing, fails or takes too long, the result is empty and decoding
// goes on under the widest limits instead of being refused.
Declared declared_by(const std::filesystem::path& ffmpeg, const std::filesystem::path& path) {
  // "/usr/bin/ffmpeg" leads to "/usr/bin/ffprobe"; a bare "ffmpeg" has no parent path, so ffprobe
  // is then looked up on the search path too.
  std::filesystem::path ffprobe = ffmpeg.has_parent_path() ? ffmpeg.parent_path() / "ffprobe" : "ffprobe";
  std::vector<std::string> args = {"-v", "error", "-show_entries", "stream=codec_type,sample_rate:format=duration",
                                   "-of", "default=noprint_wrappers=1"};
  for (auto& arg : input_args(path)) args.push_back(std::move(arg));
  common::ChildOptions options;
  options.time_limit = std::chrono::seconds(30);
  options.max_stdout = 64 << 10;
  auto run = common::run_child(ffprobe, args, options);
  Declared declared;
  if (!run.ok() || !run->succeeded()) return declared;
  // "key=value" lines: each stream's codec_type before its sample_rate, the format's duration last.
  bool audio = false;
  std::string_view rest = run->out;
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    // A last line without a newline works as well: substr with npos takes all that is left, and
    // rest then becomes empty and ends the loop.
    const std::string_view line = quarry::text::trim(rest.substr(0, eol));
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "codec_type") {
      // The lines carry no stream number, so this flag remembers which kind of stream the next
      // sample_rate belongs to.
      audio = value == "audio";
    } else if (key == "sample_rate" && audio) {
      // The bound keeps the conversion to int defined. INT32_MAX is also where the minimum starts:
      // rates of 44100 and then 8000 leave 8000.
      if (const auto rate = number(value); rate && *rate < double(INT32_MAX))
        declared.lowest_sample_rate = std::min(declared.lowest_sample_rate.value_or(INT32_MAX), int(*rate));
    } else if (key == "duration") {
      declared.seconds = number(value);
    }
  }
  return declared;
}

// "ffmpeg failed for {file}: {why}", with what ffmpeg said on its error stream.
Error ffmpeg_failed(const std::string& shown, std::string why, const std::string& err) {
  // Either part may be empty; the extra colon is added only when both are there.
  std::string said(quarry::text::trim(err));
  if (!why.empty() && !said.empty()) why += ": ";
  return Error("ffmpeg failed for " + shown + ": " + why + said);
}

}  // namespace

DecodeLimits decode_limits(std::optional<double> seconds, std::chrono::milliseconds time_floor) {
  DecodeLimits limits;
  // The time limit below follows this cap, not the declared length. With nothing declared the cap
  // stays at 36,000 s, a twentieth of which is 1800 s; with the default floor of 120 s the decoder
  // gets 1920 s.
  if (seconds) limits.max_seconds = std::min(kMaxAudioSeconds, common::longest_decode_seconds(*seconds));
  limits.time_limit = time_floor + std::chrono::milliseconds(static_cast<int64_t>(
                                       std::ceil(limits.max_seconds * kDecodeShareOfLength * 1000)));
  return limits;
}

std::filesystem::path find_ffmpeg() {
  for (const char* candidate : {"/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg"}) {
    // With an error code, a path that cannot be examined counts as absent instead of throwing.
    std::error_code ec;
    if (std::filesystem::exists(candidate, ec)) return candidate;
  }
  return "ffmpeg";
}

Result<uint64_t> decode_audio_windows(const std::filesystem::path& path, const std::filesystem::path& shown_as,
                                      size_t window_samples, const SampleWindowSink& sink,
                                      const DecoderOptions& options) {
  const std::filesystem::path ffmpeg = options.ffmpeg.value_or(find_ffmpeg());
  const std::string shown = shown_as.string();
  const Declared declared = declared_by(ffmpeg, path);
  if (declared.seconds && *declared.seconds > kMaxAudioSeconds)
    return common::fail(Error(shown + " declares " + seconds_text(*declared.seconds) + " s of audio, more than the " +
                              seconds_text(kMaxAudioSeconds) + " s quarry transcribes"));
  if (declared.lowest_sample_rate && *declared.lowest_sample_rate < kMinSourceSampleRate)
    return common::fail(Error(shown + " declares audio sampled at " + std::to_string(*declared.lowest_sample_rate) +
                              " Hz, too slow to carry speech (quarry transcribes " +
                              std::to_string(kMinSourceSampleRate) + " Hz and faster)"));
  const DecodeLimits limits = decode_limits(declared.seconds, options.time_floor);
  // Counted in 64 bits: the full 36,000 s come to 2,304,000,000 bytes, more than a signed 32-bit
  // integer holds.
  const uint64_t max_bytes = uint64_t(limits.max_seconds) * kBytesPerSecond;
  // With a window of 0 samples the copy loop below would take 0 bytes each time and never use up
  // its piece.
  window_samples = std::max<size_t>(window_samples, 1);
  const size_t window_bytes = window_samples * sizeof(float);

  std::vector<float> window(window_samples);
  // Counted in bytes, not samples, because a piece may end in the middle of a float; the next
  // piece completes it.
  size_t filled = 0;  // bytes of `window`
  uint64_t bytes = 0;
  bool over_cap = false;
  std::optional<Error> sink_error;
  // The output callback can only answer true or false, so the sink's error is kept in sink_error
  // for after the child has ended.
  const auto hand_on = [&](size_t samples) {
    auto taken = sink(std::span<const float>(window.data(), samples));
    if (!taken.ok()) sink_error = std::move(taken).error();
    return taken.ok();
  };
  common::ChildOptions child;
  child.time_limit = limits.time_limit;
  child.limit_excludes_on_stdout = true;
  child.on_stdout = [&](std::string_view piece) {
    // Checked before copying, so a piece that would cross the cap is dropped whole, while output
    // of exactly max_bytes is accepted. over_cap lets the message below name this reason.
    if (bytes + piece.size() > max_bytes) {
      over_cap = true;
      return false;
    }
    bytes += piece.size();
    while (!piece.empty()) {
      // One piece can fill several windows or only part of one. If a 16-byte window already holds
      // 10 bytes, a 9-byte piece first gives 6, the window is handed on, and the other 3 start the
      // next.
      const size_t n = std::min(piece.size(), window_bytes - filled);
      std::memcpy(reinterpret_cast<char*>(window.data()) + filled, piece.data(), n);
      filled += n;
      piece.remove_prefix(n);
      if (filled == window_bytes) {
        // The same buffer is filled again from the start, so a sink must copy whatever it keeps
        // beyond its call.
        filled = 0;
        if (!hand_on(window_samples)) return false;
      }
    }
    return true;
  };
  std::vector<std::string> args = {"-v", "error", "-nostdin"};
  for (auto& arg : input_args(path)) args.push_back(std::move(arg));
  // Placed after the input, these describe the output: no video, one channel, raw little-endian
  // floats. "16000" must stay equal to kSampleRate, on which the byte cap and the lengths in
  // seconds rest.
  for (const char* arg : {"-vn", "-ar", "16000", "-ac", "1", "-f", "f32le", "pipe:1"}) args.emplace_back(arg);
  auto run = common::run_child(ffmpeg, args, child);
  if (!run.ok())
    return common::fail(Error(run.error().message()).context("could not run ffmpeg — install it with `sudo apt install ffmpeg`"));
  // Comes before the look at the ending: a sink that fails during decoding also stops the child,
  // and its own error says more than "it was stopped".
  if (sink_error) return common::fail(std::move(*sink_error));

  switch (run->ending) {
    case common::ChildEnding::Exited:
      if (run->exit_code != 0) {
        // Recognises, by ffmpeg's wording, a refusal caused by the whitelists in input_args. If
        // that wording changed, the file would still fail, with ffmpeg's own text instead.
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
                                       (declared.seconds ? " from a file that declares " + seconds_text(*declared.seconds) + " s" : "")
                                 : "it was stopped";
      return common::fail(ffmpeg_failed(shown, why, run->err));
    }
  }
  const uint64_t samples = bytes / sizeof(float);  // trailing bytes of an incomplete sample are dropped
  if (samples == 0) return common::fail(Error("no audio stream in " + shown));
  const double decoded_seconds = double(samples) / kSampleRate;
  // Catches a decoder that exits with 0 after only part of the file. It can be judged only when a
  // duration was declared.
  if (declared.seconds && decoded_seconds < common::shortest_decode_seconds(*declared.seconds))
    return common::fail(Error("ffmpeg failed for " + shown + ": it decoded only " + seconds_text(decoded_seconds) +
                              " s of audio from a file that declares " + seconds_text(*declared.seconds) + " s"));
  // The callback hands on full windows only. With windows of 100 samples, 250 samples make two
  // calls there and one of 50 here; an exact multiple leaves nothing, and the sink gets no empty
  // window.
  if (const size_t last = filled / sizeof(float); last > 0 && !hand_on(last)) return common::fail(std::move(*sink_error));
  return samples;
}

Result<std::vector<float>> decode_audio(const std::filesystem::path& path, const std::filesystem::path& shown_as,
                                        const DecoderOptions& options) {
  std::vector<float> samples;
  // Each window of 960,000 samples is appended at once, since its buffer is reused. An error
  // returns from here, and the samples gathered so far are dropped.
  TRY_VOID(decode_audio_windows(path, shown_as, size_t(60) * kSampleRate, [&](std::span<const float> window) {
    samples.insert(samples.end(), window.begin(), window.end());
    return Result<void>();
  }, options));
  return samples;
}

}  // namespace quarry::transcribe
