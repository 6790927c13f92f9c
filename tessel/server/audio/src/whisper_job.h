#pragma once
// The blocking part of an audio request: the model slot, decoding, transcription, metrics.

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "common/result.h"
#include "tessel/audio/transcription.h"
#include "tessel/server/app_state/app_state.h"
#include "tessel/server/engine/admission.h"

namespace tessel::server::audio {

struct WhisperJob {
  std::filesystem::path model_dir;
  std::filesystem::path tokenizer_dir;
  std::string model_path_text;  // the model folder as the metrics events name it
  std::string language;
  std::string prompt;
  std::string audio;  // the upload's bytes
  float temperature = 0.0f;
  tessel::audio::WhisperTask task = tessel::audio::WhisperTask::Transcribe;
  std::shared_ptr<WhisperSlot> slot;
  std::shared_ptr<metrics::EventRecorder> recorder;
  // Stopped when the request is abandoned (its client went away, its time ran out): the job
  // ends before its next window or decoder step and frees the GPU queue.
  std::stop_token stop;
  // Released as soon as the transcription ends, before the metrics are written: a slow
  // database must not hold the single GPU queue.
  std::optional<engine::GpuAdmission> admission;
};

// The transcription, or the job's prefixed error text ("whisper load: ...", "audio decode: ...").
common::Result<tessel::audio::Transcription, std::string> run_whisper_job(WhisperJob job);

}  // namespace tessel::server::audio
