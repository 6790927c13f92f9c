/*
 * Turns an error into one line of text, with a prefix chosen by its kind; a cancellation has fixed
 * text and ignores the message.
 */
#include "tessel/audio/whisper_error.h"

namespace tessel::audio {

std::string WhisperError::display() const {
  switch (kind) {
    case Kind::WeightFile: return "weight file error: " + message;
    case Kind::MissingWeight: return "missing weight key: " + message;
    case Kind::Mlx: return "MLX op error: " + message;
    case Kind::Config: return "config parse error: " + message;
    case Kind::Cancelled: return "transcription cancelled";
  }
  return message;
}

}  // namespace tessel::audio
