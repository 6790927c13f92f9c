#pragma once
// `tessel transcribe`: one audio file to text, JSON or subtitles with a local speech-recognition
// model, without the server. Dispatches on the model folder's config.json `model_type`
// ("whisper" is the one served).

#include <filesystem>
#include <optional>
#include <string>

#include "tessel/cli/commands/command_error.h"

namespace tessel::commands {

struct TranscribeArgs {
  std::filesystem::path audio;
  std::filesystem::path model;
  std::string format = "txt";  // "txt" (or "text"), "json", "srt", "vtt"
  std::string language = "auto";
  std::optional<std::filesystem::path> tokenizer;  // absent: the model folder
  bool translate = false;
};

// The rendered text; nothing is written anywhere.
CommandResult<std::string> run_transcribe(const TranscribeArgs& args, bool use_gpu);

}  // namespace tessel::commands
