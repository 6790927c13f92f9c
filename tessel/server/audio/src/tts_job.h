#pragma once
// The blocking part of a speech request: the model slot, the synthesis, the body, the metrics.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "tessel/server/app_state/app_state.h"
#include "tessel/server/engine/admission.h"
#include "speech_format.h"

namespace tessel::server::audio {

struct TtsJob {
  std::filesystem::path model_dir;
  std::filesystem::path codec_dir;
  std::string model_path_text;  // the model folder as the metrics events name it
  std::string voice;
  std::string input;
  SpeechFormat format = SpeechFormat::Wav;
  std::shared_ptr<TtsSlot> slot;
  std::shared_ptr<metrics::EventRecorder> recorder;
  // Released as soon as the synthesis and the encoding end, before the metrics are written.
  std::optional<engine::GpuAdmission> admission;
};

struct TtsJobFailure {
  std::string text;  // "tts config load: ...", "tts tokenizer: ...", "tts synthesize: ..."
  int status = 500;  // 400 for an empty text, 422 for an unknown voice or a text too long
};

// The body in the asked format.
common::Result<std::string, TtsJobFailure> run_tts_job(TtsJob job);

}  // namespace tessel::server::audio
