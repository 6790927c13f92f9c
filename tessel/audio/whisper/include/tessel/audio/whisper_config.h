#pragma once
// The ten sizes of a Whisper model, read from its config.json.

#include <cstdint>
#include <string_view>

#include "tessel/audio/whisper_error.h"

namespace tessel::audio {

struct WhisperConfig {
  uint32_t n_mels = 0;
  uint32_t n_audio_ctx = 0;
  uint32_t n_audio_state = 0;
  uint32_t n_audio_head = 0;
  uint32_t n_audio_layer = 0;
  uint32_t n_vocab = 0;
  uint32_t n_text_ctx = 0;
  uint32_t n_text_state = 0;
  uint32_t n_text_head = 0;
  uint32_t n_text_layer = 0;

  // An object with all ten keys (others ignored), or an array of the ten values in field order.
  static WhisperResult<WhisperConfig> from_json(std::string_view text);
};

}  // namespace tessel::audio
