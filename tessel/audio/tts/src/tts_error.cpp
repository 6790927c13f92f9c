/*
 * Turns a TtsError into one line of text for logs and callers, with a prefix chosen by its kind.
 */
#include "tessel/audio/tts_error.h"

namespace tessel::audio::tts {

std::string TtsError::display() const {
  switch (kind) {
    case Kind::ModelLoad: return "model load error: " + message;
    case Kind::Mlx: return "MLX error: " + message;
    // Here message holds the requested name: "bob" with voices ryan and serena ends in "valid
    // voices: ryan, serena".
    case Kind::UnknownVoice: {
      std::string list;
      for (const std::string& voice : voices) list += (list.empty() ? "" : ", ") + voice;
      return "unknown voice '" + message + "'; valid voices: " + list;
    }
    case Kind::Tokenizer: return "tokenizer error: " + message;
    case Kind::EmptyInput: return "empty text input";
    case Kind::TextTooLong: return "text too long: " + message;
  }
  return message;
}

}  // namespace tessel::audio::tts
