#pragma once
// What a transcription produces, the options it takes, and the seam between the long-form loop
// and the model: a window source encodes one window of audio and decodes its tokens. The
// model's own source runs the log-mel front end, the encoder and greedy decoding; tests and
// benchmarks put scripted or timed sources in its place.

#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "tessel/audio/decode_filters.h"
#include "tessel/audio/mel.h"
#include "tessel/audio/whisper_model.h"
#include "tessel/audio/whisper_tokenizer.h"

namespace tessel::audio {

inline constexpr uint32_t kSampleRate = 16000;
inline constexpr size_t kWindowSamples = 480000;  // 30 s
inline constexpr float kTimestampStep = 0.02f;

struct TranscribeOptions {
  std::string language = "auto";  // a code of the language table, or "auto" to detect it
  WhisperTask task = WhisperTask::Transcribe;
  // A stop request ends the call with Cancelled before the next window or decoder step.
  std::stop_token stop = {};
  // Text the first window continues from (names, spelling, style), as if an earlier window had
  // said it; empty for none.
  std::string prompt = {};
};

struct Segment {
  std::string text;  // trimmed, never empty
  float start = 0;   // seconds from the start of the input
  float end = 0;     // never before start
};

struct Transcription {
  std::string text;  // the segments' texts joined, every white-space run made one space
  std::vector<Segment> segments;
  std::string language;  // the caller's code, or the detected one; "en" for no samples and for an
                         // English-only model
  float duration = 0;    // seconds of input
};

// One window of the input and the input around it: the front end's first and last frames
// reach 200 samples past the window's ends, into the neighbouring audio where there is some.
struct AudioWindow {
  std::span<const float> samples;  // at most 30 s of 16 kHz samples, never empty
  std::span<const float> before;   // the input before the window
  std::span<const float> after;    // the input after the window
};

class WindowSource {
 public:
  virtual ~WindowSource() = default;
  // Makes the window the current one.
  virtual WhisperResult<void> encode(const AudioWindow& window) = 0;
  // The language token the current window is most likely in, among the vocabulary's languages.
  virtual WhisperResult<uint32_t> detect_language(const WhisperVocab& vocab) = 0;
  // The current window's tokens after the prompt, without a trailing end of text, and how
  // likely it is to hold no speech.
  virtual WhisperResult<DecodedWindow> decode(std::span<const uint32_t> prompt, const DecodeFilters& filters) = 0;
};

// The model itself: log-mel frames, the encoder once per window, greedy decoding.
class ModelWindowSource final : public WindowSource {
 public:
  ModelWindowSource(const WhisperModel& model, const MelExtractor& mel, Device device, std::stop_token stop = {})
      : model_(model), mel_(mel), device_(device), stop_(std::move(stop)) {}

  WhisperResult<void> encode(const AudioWindow& window) override;
  WhisperResult<uint32_t> detect_language(const WhisperVocab& vocab) override;
  WhisperResult<DecodedWindow> decode(std::span<const uint32_t> prompt, const DecodeFilters& filters) override;

 private:
  const WhisperModel& model_;
  const MelExtractor& mel_;
  Device device_;
  std::stop_token stop_;
  Array features_;
};

}  // namespace tessel::audio
