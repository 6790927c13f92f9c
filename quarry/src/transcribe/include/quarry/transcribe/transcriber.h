#pragma once
// Media transcription: the speech model (whisper.cpp) loaded once per pass and shared; each
// call decodes one file's audio with ffmpeg and transcribes it with a decoding state of its
// own, so concurrent calls need no lock.

#include <cstdint>
#include <filesystem>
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

namespace quarry::transcribe {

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

  // The transcript of 16 kHz mono samples.
  Result<std::string> transcribe_samples(std::span<const float> samples) const;

 private:
  Transcriber(whisper_context* context, const TranscriberOptions& options) : context_(context), options_(options) {}

  whisper_context* context_;  // read-only once loaded; every call makes its own state
  TranscriberOptions options_;
};

// One recognised segment as the library reports it.
struct Segment {
  int64_t start_cs = 0;  // hundredths of a second from the start
  std::string text;      // bytes as the library gives them
};

// "[mm:ss] text" for a segment that starts `start_cs` hundredths of a second in; minutes are
// not wrapped into hours.
std::string transcript_line(int64_t start_cs, std::string_view text);

// One line per segment with text (made valid UTF-8 and trimmed), joined by "\n"; segments
// without text are left out.
std::string transcript_text(std::span<const Segment> segments);

}  // namespace quarry::transcribe
