#pragma once
// The model shapes the Whisper benchmarks run on, by name.

#include <optional>
#include <string>

#include "tessel/audio/test_support/whisper_folder.h"

namespace whisper_bench {

// tiny: 4 + 4 layers, 384 wide, 6 heads; base: 6 + 6, 512, 8. Nothing for another name.
inline std::optional<tessel::audio::test_support::WhisperShape> named_shape(const std::string& name) {
  tessel::audio::test_support::WhisperShape shape;
  if (name == "tiny") {
    shape.n_audio_layer = shape.n_text_layer = 4;
    shape.n_audio_state = shape.n_text_state = 384;
    shape.n_audio_head = shape.n_text_head = 6;
  } else if (name == "base") {
    shape.n_audio_layer = shape.n_text_layer = 6;
    shape.n_audio_state = shape.n_text_state = 512;
    shape.n_audio_head = shape.n_text_head = 8;
  } else {
    return std::nullopt;
  }
  return shape;
}

}  // namespace whisper_bench
