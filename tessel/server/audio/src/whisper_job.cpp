/*
 * Runs one transcription from the uploaded bytes to the finished text. The job takes the model and
 * tokenizer from a shared slot, decodes the audio, transcribes it on the GPU, gives up its queue
 * place and then writes its metrics. The slot is filled once under its exclusive lock, and later
 * jobs share the pair read-only, each with a transcriber of its own. Every failed step returns a
 * text that starts with the step's name; a failed metrics write is only logged.
 */
#include "whisper_job.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "common/log.h"
#include "tessel/core/warning_window.h"
#include "tessel/audio/transcriber.h"
#include "tessel/audio/wav.h"
#include "tessel/mlx/runtime.h"

namespace tessel::server::audio {
namespace {

using common::LogField;
using common::LogLevel;
namespace speech = tessel::audio;

constexpr const char* kTarget = "tessel_server::audio";

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Holds shared pointers, so the pair outlives the slot's lock. Both are const, and no lock for the
// model itself goes with them.
struct Loaded {
  std::shared_ptr<const speech::WhisperModel> model;
  std::shared_ptr<const speech::WhisperTokenizer> tokenizer;
  bool loaded_here = false;
};

// The slot's pair, loading it under the exclusive lock when no request has yet.
common::Result<Loaded, std::string> model_from_slot(const WhisperJob& job) {
  {
    // The usual path once the slot is filled: many jobs can read the pair at the same time.
    std::shared_lock read(job.slot->lock);
    if (job.slot->model) return Loaded{job.slot->model, job.slot->tokenizer, false};
  }
  std::unique_lock write(job.slot->lock);
  // A second look is needed because another job may have loaded the pair while this one waited for
  // the exclusive lock. Without it the model would be loaded twice.
  if (job.slot->model) return Loaded{job.slot->model, job.slot->tokenizer, false};
  auto model = speech::WhisperModel::load(job.model_dir);
  if (!model.ok()) return common::fail("whisper load: " + model.error().display());
  auto tokenizer = speech::WhisperTokenizer::from_path(job.tokenizer_dir);
  if (!tokenizer.ok()) return common::fail("tokenizer: " + tokenizer.error().display());
  // Shared before it is stored, because the trial transcriber below needs a shared pointer too.
  auto shared_model = std::make_shared<const speech::WhisperModel>(std::move(model).value());
  // A pair that could not transcribe (a tokenizer of another vocabulary) is refused here, with
  // its reason, rather than kept to fail every request.
  if (auto usable = speech::Transcriber::create(shared_model, *tokenizer); !usable.ok())
    return common::fail("whisper load: " + usable.error().display());
  // Reached only when everything loaded and fits together. An earlier failure leaves the slot
  // empty, so the next request tries again.
  job.slot->model = std::move(shared_model);
  job.slot->tokenizer = std::move(tokenizer).value();
  return Loaded{job.slot->model, job.slot->tokenizer, true};
}

// The caller makes sure that there is a recorder. A failed write ends as a warning with the given
// message.
void record(const WhisperJob& job, std::string_view op, std::string_view unit, double value,
            std::string_view failure_message) {
  const std::string notes = "task=" + std::string(speech::whisper_task_name(job.task));
  metrics::EventRecord row{job.model_path_text, "none", "audio", op, unit, notes, value};
  auto written = job.recorder->record(row);
  if (written.ok()) return;
  const std::string error = written.error().message();
  std::vector<common::LogField> fields = {{"error", error}};
  // The load message names its operation already; the message shared by the other rows does not,
  // so the field tells them apart.
  if (op != "audio_load_ms") fields.push_back({"op", std::string(op)});
  warning_window::warn(kTarget, std::string(failure_message), error, std::move(fields));
}

}  // namespace

common::Result<speech::Transcription, std::string> run_whisper_job(WhisperJob job) {
  mlx::ensure_cpu_default_stream();
  mlx::ensure_gpu_default_stream();
  const auto start = Clock::now();

  const Loaded loaded = TRY(model_from_slot(job));
  // Counts the wait for the slot's lock as well as the load, and stays 0 for a job that found the
  // pair ready.
  const double load_ms = loaded.loaded_here ? ms_since(start) : 0.0;

  // Resampled while it decodes: a small file of a long high-rate recording never exists at its
  // own rate in memory.
  auto decoded =
      speech::WavDecoder().decode_16k({reinterpret_cast<const uint8_t*>(job.audio.data()), job.audio.size()});
  if (!decoded.ok()) return common::fail("audio decode: " + decoded.error().display());
  // The decoder reads these bytes in place, so they can go only now that it is done. They are
  // freed before the long transcription starts.
  std::string().swap(job.audio);
  const std::vector<float> samples = std::move(decoded->samples);
  const double audio_secs = double(samples.size()) / speech::kSampleRate;

  auto transcriber = speech::Transcriber::create(loaded.model, loaded.tokenizer);
  if (!transcriber.ok()) return common::fail("transcriber init: " + transcriber.error().display());
  const auto decode_start = Clock::now();
  speech::TranscribeOptions options{job.language, job.task, job.stop, job.prompt};
  auto transcription = transcriber->transcribe(samples, options, mlx::Device::Gpu);
  // Taken before the result is checked, so that nothing but the transcription is timed.
  const double decode_ms = ms_since(decode_start);
  // Comes before the error check, so a failed or stopped transcription frees the queue at the same
  // point as a good one.
  job.admission.reset();
  if (!transcription.ok()) return common::fail("transcribe: " + transcription.error().display());

  // Processing time over audio time: 3000 ms for 30 s of audio give 0.1. Audio without samples
  // gives 0 instead of a division by zero.
  const double rtf = audio_secs > 0 ? (decode_ms / 1000.0) / audio_secs : 0.0;
  common::log(LogLevel::Info, kTarget, "audio inference timing",
              {LogField::number("decode_ms", decode_ms), LogField::number("audio_dur_secs", audio_secs),
               LogField::number("rtf", rtf), LogField::number("n_segments", uint64_t(transcription->segments.size()))});
  if (job.recorder) {
    record(job, "audio_decode_ms", "ms", decode_ms, "audio metrics record failed (non-fatal)");
    record(job, "audio_rtf", "ratio", rtf, "audio metrics record failed (non-fatal)");
    // Only the job that loaded the pair writes a load row.
    if (loaded.loaded_here) record(job, "audio_load_ms", "ms", load_ms, "audio_load_ms record failed (non-fatal)");
  }
  return std::move(transcription).value();
}

}  // namespace tessel::server::audio
