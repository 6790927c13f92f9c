#include "quarry/transcribe/transcriber.h"

#include <whisper.h>

#include <cctype>
#include <cstdio>
#include <mutex>

#include "common/log.h"
#include "common/utf8.h"
#include "quarry/core/text.h"

namespace quarry::transcribe {

namespace {

constexpr const char* kTarget = "quarry::transcribe";

// The library's first error message on this thread since the call began: the root cause of
// the failure it then reports (later messages only say which function gave up).
thread_local std::string last_library_error;

// "whisper_model_load: invalid model data (bad magic)" without the function's name.
std::string_view without_function_name(std::string_view text) {
  size_t colon = text.find(": ");
  if (colon == std::string_view::npos) return text;
  for (char c : text.substr(0, colon))
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return text;
  return text.substr(colon + 2);
}

void on_library_log(ggml_log_level level, const char* text, void*) {
  if (text == nullptr) return;
  const std::string_view line = quarry::text::trim(text);
  if (level == GGML_LOG_LEVEL_ERROR) {
    if (last_library_error.empty()) last_library_error = std::string(without_function_name(line));
    if (common::log_enabled(common::LogLevel::Debug)) common::log(common::LogLevel::Debug, kTarget, std::string(line));
  } else if (common::log_enabled(common::LogLevel::Trace)) {
    common::log(common::LogLevel::Trace, kTarget, std::string(line));
  }
}

// The library prints its progress and system details on standard error unless told otherwise.
void route_library_log_once() {
  static std::once_flag once;
  std::call_once(once, [] { whisper_log_set(on_library_log, nullptr); });
}

Error library_error(std::string message) {
  std::string cause = std::exchange(last_library_error, {});
  if (cause.empty()) cause = "the library gave no reason";
  return Error(std::move(cause)).context(std::move(message));
}

struct StateFree {
  void operator()(whisper_state* state) const { whisper_free_state(state); }
};

}  // namespace

std::string transcript_line(int64_t start_cs, std::string_view text) {
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "[%02lld:%02lld] ", static_cast<long long>(start_cs / 6000),
                static_cast<long long>((start_cs / 100) % 60));
  return stamp + std::string(text);
}

std::string transcript_text(std::span<const Segment> segments) {
  std::string transcript;
  for (const Segment& segment : segments) {
    const std::string text = common::utf8_lossy(segment.text);
    const std::string_view words = quarry::text::trim(text);
    if (words.empty()) continue;
    if (!transcript.empty()) transcript += '\n';
    transcript += transcript_line(segment.start_cs, words);
  }
  return transcript;
}

Result<std::shared_ptr<Transcriber>> Transcriber::load(const Config& config, const std::filesystem::path& models_dir,
                                                       const TranscriberOptions& options) {
  auto path = TRY(ensure_model_file(models_dir, config.transcription.whisper_model, options.fetch));
  return open(path, options);
}

Result<std::shared_ptr<Transcriber>> Transcriber::open(const std::filesystem::path& model_file,
                                                       const TranscriberOptions& options) {
  route_library_log_once();
  last_library_error.clear();
  whisper_context_params params = whisper_context_default_params();
  whisper_context* context = whisper_init_from_file_with_params_no_state(model_file.c_str(), params);
  if (context == nullptr) return common::fail(library_error("could not load the whisper model"));
  return std::shared_ptr<Transcriber>(new Transcriber(context, options));
}

Transcriber::~Transcriber() { whisper_free(context_); }

Result<std::vector<std::string>> Transcriber::transcribe(const std::filesystem::path& path,
                                                         const std::filesystem::path& shown_as) {
  auto samples = TRY(decode_audio(path, shown_as, options_.decoder));
  return std::vector<std::string>{TRY(transcribe_samples(samples))};
}

Result<std::string> Transcriber::transcribe_samples(std::span<const float> samples) const {
  last_library_error.clear();
  std::unique_ptr<whisper_state, StateFree> state(whisper_init_state(context_));
  if (!state) return common::fail(library_error("could not create whisper state"));

  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.greedy.best_of = 1;
  params.language = "auto";
  params.translate = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.print_special = false;
  if (options_.threads > 0) params.n_threads = options_.threads;
  if (whisper_full_with_state(context_, state.get(), params, samples.data(), static_cast<int>(samples.size())) != 0)
    return common::fail(library_error("whisper transcription failed"));

  std::vector<Segment> segments;
  const int count = whisper_full_n_segments_from_state(state.get());
  for (int i = 0; i < count; ++i) {
    const char* text = whisper_full_get_segment_text_from_state(state.get(), i);
    if (text != nullptr) segments.push_back({whisper_full_get_segment_t0_from_state(state.get(), i), text});
  }
  return transcript_text(segments);
}

}  // namespace quarry::transcribe
