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

namespace tessel::server::audio {

struct TtsJob {
  std::filesystem::path model_dir;
  std::filesystem::path codec_dir;
  std::string model_path_text;  // the model folder as the metrics events name it
  std::string voice;
  std::string input;
  std::string response_format;
  std::shared_ptr<TtsSlot> slot;
  std::shared_ptr<metrics::EventRecorder> recorder;
  // Released as soon as the synthesis and the encoding end, before the metrics are written.
  std::optional<engine::GpuAdmission> admission;
};

struct TtsJobFailure {
  std::string text;           // "tts config load: ...", "tts tokenizer: ...", "tts synthesize: ..."
  bool client_error = false;  // an unknown voice or a text too long: 422 rather than 500
};

// The body: raw f32 samples for exactly "pcm", else WAV.
common::Result<std::string, TtsJobFailure> run_tts_job(TtsJob job);

}  // namespace tessel::server::audio
