// Long-form transcription: 30-second windows, each cut into segments at its timestamp pairs;
// the next window starts at the last timestamp the model produced.

#include <cmath>
#include <optional>

#include "common/log.h"
#include "common/unicode_case.h"
#include "common/utf8.h"
#include "tessel/audio/transcriber.h"

namespace tessel::audio {
namespace {

using common::LogField;
using common::LogLevel;
constexpr const char* kTarget = "tessel_audio::transcribe";
// A segment may open a little past the window's audio (the model's timestamps are coarse);
// beyond this it is the model running on padding.
constexpr float kSegmentStartSlack = 0.5f;
// A last timestamp at or below this says nothing about where the speech stopped.
constexpr float kMinUsefulTimestamp = 0.02f;
// A window is silent when the no-speech token is more likely than this at its start and its
// tokens' mean log-probability is below the second value (the thresholds openai-whisper and
// whisper.cpp decode with).
constexpr float kNoSpeechThreshold = 0.6f;
constexpr float kLogprobThreshold = -1.0f;
// A window whose loudest sample stays below this (-60 dBFS) holds nothing to hear: it is passed
// over without being decoded (digital silence makes the model say "you", sure of it).
constexpr float kSilentPeak = 1e-3f;

bool silent(std::span<const float> samples) {
  for (float s : samples)
    if (!(std::fabs(s) < kSilentPeak)) return false;
  return true;
}


std::string decoded_text(const WhisperTokenizer& tokenizer, std::span<const uint32_t> ids) {
  auto text = tokenizer.decode(ids);
  if (!text.ok()) return {};
  return std::string(common::trim_unicode_whitespace(*text));
}

// Every run of white space as one space, none at either end.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (size_t at = 0; at < text.size();) {
    const size_t start = at;
    const char32_t cp = common::utf8_next(text, at);
    if (common::is_unicode_white_space(cp)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(text.substr(start, at - start));
  }
  return out;
}

// One window's tokens cut at their timestamp pairs.
struct WindowCut {
  std::vector<Segment> segments;
  std::optional<Segment> open;  // text after an opening timestamp that nothing closed
  float last_timestamp = 0;     // 0 when the window has none
};

WindowCut cut_window(std::span<const uint32_t> tokens, float window_start, float window_dur,
                     const WhisperTokenizer& tokenizer, const WhisperVocab& vocab) {
  WindowCut cut;
  const float start_limit = window_dur + kSegmentStartSlack;
  std::vector<uint32_t> pending;
  bool open = false;
  float segment_start = 0;
  for (uint32_t token : tokens) {
    if (!vocab.is_timestamp(token)) {
      pending.push_back(token);
      continue;
    }
    const float t = float(token - vocab.first_timestamp) * kTimestampStep;
    cut.last_timestamp = t;
    if (open) {
      std::string text = decoded_text(tokenizer, pending);
      if (!text.empty() && segment_start <= start_limit)
        cut.segments.push_back({std::move(text), window_start + segment_start, window_start + t});
      pending.clear();
    }
    open = !open;
    segment_start = t;
  }
  if (open) {
    std::string text = decoded_text(tokenizer, pending);
    if (!text.empty() && segment_start <= start_limit)
      cut.open = Segment{std::move(text), window_start + segment_start, window_start + segment_start};
  } else if (cut.segments.empty() && !pending.empty()) {
    std::string text = decoded_text(tokenizer, pending);
    if (!text.empty()) cut.segments.push_back({std::move(text), window_start, window_start + window_dur});
  }
  return cut;
}

// The samples the window moves on by: to its last useful timestamp, else past the whole window.
size_t advance_samples(float last_timestamp, float window_dur, size_t window_samples) {
  const float consumed = last_timestamp > kMinUsefulTimestamp ? last_timestamp : window_dur;
  const float secs = std::clamp(consumed, 0.0f, window_dur);
  // The whole window exactly: the seconds times the rate, truncated, can fall one sample short
  // of it, which would leave a one-sample window of its own.
  if (secs >= window_dur) return window_samples;
  return std::clamp<size_t>(size_t(secs * float(kSampleRate)), 1, window_samples);
}

std::string_view language_code(uint32_t token, const WhisperVocab& vocab) {
  const auto codes = whisper_language_codes();
  const uint32_t first = vocab.first_language();
  return token >= first && token - first < vocab.n_languages ? codes[token - first] : "en";
}

std::string joined_texts(const std::vector<Segment>& segments, size_t first) {
  std::string out;
  for (size_t i = first; i < segments.size(); ++i) {
    if (i > first) out += ' ';
    out += segments[i].text;
  }
  return out;
}

}  // namespace

WhisperResult<Transcription> Transcriber::transcribe(std::span<const float> samples, const TranscribeOptions& options,
                                                     Device device) const {
  ModelWindowSource source(*model_, mel_, device, options.stop);
  return transcribe_with(source, samples, options);
}

WhisperResult<Transcription> Transcriber::transcribe_with(WindowSource& source, std::span<const float> samples,
                                                          const TranscribeOptions& options) const {
  const size_t n = samples.size();
  Transcription result;
  result.duration = float(double(n) / kSampleRate);
  const DecodeFilters filters{suppress_tokens_, suppress_blank_, vocab_};
  const size_t half_ctx = model_->config.n_text_ctx / 2;
  const size_t previous_limit = half_ctx > 0 ? half_ctx - 1 : 0;
  const uint32_t task_token = options.task == WhisperTask::Translate ? vocab_.translate : vocab_.transcribe;

  // An English-only model takes neither a language nor a task: it always transcribes English.
  std::optional<uint32_t> language;
  if (vocab_.multilingual && options.language != "auto") {
    const std::optional<size_t> row = language_index(options.language);
    if (row && *row >= vocab_.n_languages)
      return common::fail(WhisperError::config("language '" + options.language + "' is not among the " +
                                               std::to_string(vocab_.n_languages) + " languages of this model"));
  } else if (!vocab_.multilingual && options.language != "auto" && options.language != "en") {
    common::log(LogLevel::Warn, kTarget, "the model is English-only; transcribing as English",
                {{"language", options.language}});
  }
  std::vector<uint32_t> previous;
  const std::string_view initial(common::trim_unicode_whitespace(options.prompt));
  if (!initial.empty()) {
    // With its leading space, as a window's text would begin.
    auto encoded = tokenizer_->encode(" " + std::string(initial));
    if (encoded.ok()) previous = std::move(encoded).value();
    if (previous.size() > previous_limit) previous.erase(previous.begin(), previous.end() - ptrdiff_t(previous_limit));
  }
  std::vector<uint32_t> prompt;
  // Audio shorter than one hop of the front end makes no frame, so there is nothing to decode
  // in it (a clip of a sample or two reads as silence, as in the reference decoder).
  for (size_t seek = 0; n - seek >= size_t(kMelHop);) {
    if (options.stop.stop_requested()) return common::fail(WhisperError::cancelled());
    const size_t window_samples = std::min(n - seek, kWindowSamples);
    const float window_start = float(double(seek) / kSampleRate);
    const float window_dur = float(double(window_samples) / kSampleRate);
    if (silent(samples.subspan(seek, window_samples))) {
      seek += window_samples;
      continue;
    }
    TRY_VOID(source.encode(
        {samples.subspan(seek, window_samples), samples.first(seek), samples.subspan(seek + window_samples)}));

    if (!language) {
      if (!vocab_.multilingual) {
        language = 0;
        result.language = "en";
      } else if (options.language == "auto") {
        const uint32_t first = vocab_.first_language();
        auto detected = source.detect_language(vocab_);
        language = detected.ok() && *detected >= first && *detected < first + vocab_.n_languages ? *detected : first;
        result.language = std::string(language_code(*language, vocab_));
      } else {
        language = vocab_.first_language() + uint32_t(language_index(options.language).value_or(0));
        result.language = options.language;
      }
      if (common::log_enabled(LogLevel::Debug))
        common::log(LogLevel::Debug, kTarget, "language resolved", {LogField::number("lang_tok", *language)});
    }

    prompt.clear();
    if (!previous.empty()) {
      prompt.push_back(vocab_.start_of_previous);
      prompt.insert(prompt.end(), previous.begin(), previous.end());
    }
    prompt.push_back(vocab_.start_of_transcript);
    if (vocab_.multilingual) prompt.insert(prompt.end(), {*language, task_token});
    const DecodedWindow decoded = TRY(source.decode(prompt, filters));
    // Trained on subtitles, the model fills a silent window with "you" or "Thank you.": a window
    // it takes for silence, and whose words it is then unsure of, says nothing and is passed
    // over whole, the text before it staying the next window's context.
    if (decoded.no_speech_prob > kNoSpeechThreshold && decoded.avg_logprob < kLogprobThreshold) {
      if (common::log_enabled(LogLevel::Debug))
        common::log(LogLevel::Debug, kTarget, "window without speech",
                    {LogField::number("window_start_time", window_start),
                     LogField::number("no_speech_prob", decoded.no_speech_prob),
                     LogField::number("avg_logprob", decoded.avg_logprob)});
      seek += window_samples;
      continue;
    }
    const std::vector<uint32_t>& tokens = decoded.tokens;

    WindowCut cut = cut_window(tokens, window_start, window_dur, *tokenizer_, vocab_);
    size_t advance = advance_samples(cut.last_timestamp, window_dur, window_samples);
    // Text closed by a single timestamp at the end ("... dog.<|3.40|>") is the window's last word:
    // the rest of the window holds nothing more to say, and decoding it again as a window of its
    // own makes the model invent a closing line.
    if (tokens.size() >= 2 && vocab_.is_timestamp(tokens.back()) && !vocab_.is_timestamp(tokens[tokens.size() - 2]))
      advance = window_samples;
    // Text left open is decoded again by the next window, which starts at its opening
    // timestamp; it stands as a segment of its own only when nothing comes back to it.
    if (cut.open && advance == window_samples) cut.segments.push_back(std::move(*cut.open));
    if (common::log_enabled(LogLevel::Debug)) {
      const float advance_secs = float(double(advance) / kSampleRate);
      const float consumed = cut.last_timestamp > kMinUsefulTimestamp ? cut.last_timestamp : window_dur;
      common::log(LogLevel::Debug, kTarget, "long-form window done",
                  {LogField::number("seek", uint64_t(seek)), LogField::number("window_start_time", window_start),
                   LogField::number("window_dur", window_dur), LogField::number("n_tokens", uint64_t(tokens.size())),
                   LogField::number("n_segments", uint64_t(cut.segments.size())),
                   LogField::number("consumed_time", consumed), LogField::number("advance_secs", advance_secs),
                   LogField::number("advance_samples", uint64_t(advance))});
    }

    const std::string window_text(common::trim_unicode_whitespace(joined_texts(cut.segments, 0)));
    if (!window_text.empty()) {
      auto encoded = tokenizer_->encode(window_text);
      previous = encoded.ok() ? std::move(encoded).value() : std::vector<uint32_t>{};
      if (previous.size() > previous_limit) previous.erase(previous.begin(), previous.end() - ptrdiff_t(previous_limit));
    }
    for (Segment& segment : cut.segments) result.segments.push_back(std::move(segment));
    seek += advance;
  }

  result.text = collapse_white_space(joined_texts(result.segments, 0));
  if (!language) result.language = "en";
  common::log(LogLevel::Info, kTarget, "long-form transcription complete",
              {LogField::number("n_segments", uint64_t(result.segments.size())),
               LogField::number("duration", result.duration)});
  return result;
}

}  // namespace tessel::audio
