#pragma once
// Media transcription: the speech model (whisper.cpp) loaded once per pass and shared; each
// call decodes one file's audio with ffmpeg and transcribes it window by window with a decoding
// state of its own, so concurrent calls need no lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarry/config/config.h"
#include "quarry/core/error.h"
#include "quarry/extract/extract.h"
#include "quarry/transcribe/media_audio.h"
#include "quarry/transcribe/model_files.h"

struct whisper_context;
struct whisper_state;

namespace quarry::transcribe {

// One recognised segment as the library reports it.
struct Segment {
  int64_t start_cs = 0;  // hundredths of a second from the start
  std::string text;      // bytes as the library gives them
  int64_t end_cs = 0;
};

// A recording is decoded and transcribed a window at a time: its memory is two windows' samples
// (one run, one decoding), whatever its length.
inline constexpr size_t kTranscribeWindowSamples = size_t(120) * kSampleRate;

// The segments of a recording run window by window. A window's last segment may be cut by the
// window's end, so it is run again at the head of the next window (as is a silent tail of up to
// 30 s); segment times count from the recording's start.
class WindowStitcher {
 public:
  // Runs the library over samples and gives their segments, timed from the samples' start.
  using RunWindow = std::function<Result<std::vector<Segment>>(std::span<const float>)>;

  // The next window; `last`: nothing follows, so everything heard in it stands.
  Result<void> add(std::span<const float> window, bool last, const RunWindow& run);
  const std::vector<Segment>& segments() const { return segments_; }

 private:
  std::vector<float> carried_;  // the samples run again before the next window
  int64_t start_cs_ = 0;        // where carried_ starts in the recording
  std::vector<Segment> segments_;
};

struct TranscriberOptions {
  FetchOptions fetch;
  DecoderOptions decoder;
  int threads = 0;  // 0: the library's default (at most 4)
};

class Transcriber final : public MediaTranscriber {
 public:
  // The configured model (`transcription.whisper_model`) from "{models_dir}/whisper",
  // downloaded first when it is not there.
  static Result<std::shared_ptr<Transcriber>> load(const Config& config, const std::filesystem::path& models_dir,
                                                   const TranscriberOptions& options = {});
  // A model file that is already on disk.
  static Result<std::shared_ptr<Transcriber>> open(const std::filesystem::path& model_file,
                                                   const TranscriberOptions& options = {});
  ~Transcriber() override;
  Transcriber(const Transcriber&) = delete;
  Transcriber& operator=(const Transcriber&) = delete;

  // One page: the transcript of the file's audio.
  Result<std::vector<std::string>> transcribe(const std::filesystem::path& path,
                                              const std::filesystem::path& shown_as) override;
  Result<std::vector<std::string>> transcribe(const std::filesystem::path& path) { return transcribe(path, path); }

  // The transcript of 16 kHz mono samples, run at once.
  Result<std::string> transcribe_samples(std::span<const float> samples) const;

 private:
  Result<std::vector<Segment>> run_whisper(whisper_state* state, std::span<const float> samples) const;

  Transcriber(whisper_context* context, const TranscriberOptions& options) : context_(context), options_(options) {}

  whisper_context* context_;  // read-only once loaded; every call makes its own state
  TranscriberOptions options_;
};

// "[mm:ss] text" for a segment that starts `start_cs` hundredths of a second in; minutes are
// not wrapped into hours.
std::string transcript_line(int64_t start_cs, std::string_view text);

// One line per segment with text (made valid UTF-8 and trimmed), joined by "\n"; segments
// without text are left out.
std::string transcript_text(std::span<const Segment> segments);

}  // namespace quarry::transcribe
