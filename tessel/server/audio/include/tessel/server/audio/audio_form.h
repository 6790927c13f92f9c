#pragma once
// The form of a transcription or translation request, checked field by field.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "tessel/server/audio/multipart.h"

namespace tessel::server::audio {

// 25 MiB; the router's body limit (26 MiB) bounds the whole form before this.
inline constexpr size_t kMaxAudioFileBytes = 26'214'400;

enum class AudioResponseFormat : uint8_t { Json, Text, VerboseJson, Srt, Vtt };

struct AudioForm {
  std::string file;  // the upload's bytes
  std::string model = "whisper-large-v3";  // logged only
  std::string language = "auto";
  AudioResponseFormat response_format = AudioResponseFormat::Json;
  float temperature = 0.0f;  // checked, carried, and without effect: decoding is greedy
  std::string prompt;         // text the first window continues from; empty for none
  bool stream = false;        // asked for; the route refuses it, transcripts come whole
  bool word_timestamps = false;  // "word" among timestamp_granularities; refused by the route
};

// The parts in arrival order; a repeated part replaces the earlier one. The error is the
// message of the first rule that fails.
common::Result<AudioForm, std::string> read_audio_form(std::span<const FormPart> parts);

}  // namespace tessel::server::audio
