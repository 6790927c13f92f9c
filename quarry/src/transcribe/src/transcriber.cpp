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
  last_library_error.clear();
  std::unique_ptr<whisper_state, StateFree> state(whisper_init_state(context_));
  if (!state) return common::fail(library_error("could not create whisper state"));
  // One window is held while the next decodes, so that the last one is known when it is run.
  WindowStitcher stitcher;
  std::vector<float> held;
  const auto run = [&](std::span<const float> audio) -> Result<std::vector<Segment>> {
    return run_whisper(state.get(), audio);
  };
  TRY_VOID(decode_audio_windows(path, shown_as, kTranscribeWindowSamples, [&](std::span<const float> window) -> Result<void> {
    if (!held.empty()) TRY_VOID(stitcher.add(held, false, run));
    held.assign(window.begin(), window.end());
    return {};
  }, options_.decoder));
  TRY_VOID(stitcher.add(held, true, run));
  return std::vector<std::string>{transcript_text(stitcher.segments())};
}

Result<std::string> Transcriber::transcribe_samples(std::span<const float> samples) const {
  last_library_error.clear();
  std::unique_ptr<whisper_state, StateFree> state(whisper_init_state(context_));
  if (!state) return common::fail(library_error("could not create whisper state"));
  return transcript_text(TRY(run_whisper(state.get(), samples)));
}

Result<std::vector<Segment>> Transcriber::run_whisper(whisper_state* state, std::span<const float> samples) const {
  last_library_error.clear();
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.greedy.best_of = 1;
  params.language = "auto";
  params.translate = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.print_special = false;
  if (options_.threads > 0) params.n_threads = options_.threads;
  if (whisper_full_with_state(context_, state, params, samples.data(), static_cast<int>(samples.size())) != 0)
    return common::fail(library_error("whisper transcription failed"));

  std::vector<Segment> segments;
  const int count = whisper_full_n_segments_from_state(state);
  for (int i = 0; i < count; ++i) {
    const char* text = whisper_full_get_segment_text_from_state(state, i);
    if (text != nullptr)
      segments.push_back({whisper_full_get_segment_t0_from_state(state, i), text,
                          whisper_full_get_segment_t1_from_state(state, i)});
  }
  return segments;
}

Result<void> WindowStitcher::add(std::span<const float> window, bool last, const RunWindow& run) {
  carried_.insert(carried_.end(), window.begin(), window.end());
  std::vector<Segment> found = TRY(run(carried_));
  const int64_t end_cs = int64_t(carried_.size()) * 100 / kSampleRate;
  // Where the next run starts, in hundredths of a second of what was run: the window's end when
  // this is the last one. Otherwise its last segment may have been cut by the window's end, so it
  // is heard again from its start with what follows; when it starts too early to be carried
  // (or nothing was heard), the window's last stretch after the last segment is.
  int64_t carry_from = end_cs;
  if (!last) {
    constexpr int64_t kMaxCarryCs = 3000;  // one of the model's windows
    if (!found.empty() && found.back().start_cs > 0 && end_cs - found.back().start_cs <= kMaxCarryCs) {
      carry_from = found.back().start_cs;
      found.pop_back();
    } else {
      carry_from = std::max(found.empty() ? 0 : found.back().end_cs, end_cs - kMaxCarryCs);
    }
  }
  for (Segment& segment : found) {
    segment.start_cs += start_cs_;
    segment.end_cs += start_cs_;
    segments_.push_back(std::move(segment));
  }
  const size_t kept = std::min(carried_.size(), size_t(carry_from) * kSampleRate / 100);
  carried_.erase(carried_.begin(), carried_.begin() + ptrdiff_t(kept));
  start_cs_ += int64_t(kept) * 100 / kSampleRate;
  return {};
}

}  // namespace quarry::transcribe
