/*
 * Runs one speech request from the loaded model to the finished body. The job takes the model and
 * tokenizer from a slot shared by all requests, synthesizes under the model's own lock, encodes
 * the samples, gives up its GPU place and then writes its metrics. The slot's lock guards the
 * pointers in the slot, while the model lock lets one synthesis run at a time. A failed step ends
 * the job with a text and an HTTP status, but a failed metrics write is just logged. The format
 * lookups read the same table as the encoding and leave out formats that cannot be encoded here.
 */
#include "tts_job.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "common/log.h"
#include "tessel/core/warning_window.h"
#include "common/read_file.h"
#include "tessel/audio/tts_synthesize.h"
#include "tessel/audio/audio_encode.h"
#include "tessel/audio/wav_encode.h"
#include "tessel/metrics/events.h"
#include "tessel/server/http/errors.h"
#include "tessel/mlx/runtime.h"

namespace tessel::server::audio {
namespace {

using common::LogField;
using common::LogLevel;
namespace tts = tessel::audio::tts;

constexpr const char* kTarget = "tessel_server::audio";

using Clock = std::chrono::steady_clock;

// The steady clock does not jump when the system time is set, so a duration cannot come out
// negative. Fractions are kept: 1.5 seconds give 1500.0.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Copies of the slot's pointers, which keep the model and tokenizer alive after the slot's lock is
// released.
struct Loaded {
  // Held over the weight load and the synthesis, so jobs on the same model take turns.
  std::shared_ptr<std::mutex> model_lock;
  std::shared_ptr<tts::TtsModel> model;
  std::shared_ptr<const tts::TtsTokenizer> tokenizer;
  // True only for the request that filled the slot.
  bool loaded_here = false;
};

// Covers the failures that are the server's own; synthesis errors pick their status in
// run_tts_job.
TtsJobFailure failure(std::string text) { return {std::move(text), 500}; }

// The slot's pair, filled under the exclusive lock when no request has yet: the configuration
// and the tokenizer only; the weights load inside the first synthesis.
common::Result<Loaded, TtsJobFailure> model_from_slot(const TtsJob& job) {
  TtsSlot& slot = *job.slot;
  {
    // Once the slot is filled, requests need just this shared lock and do not hold each other up.
    std::shared_lock read(slot.lock);
    if (slot.model) return Loaded{slot.model_lock, slot.model, slot.tokenizer, false};
  }
  std::unique_lock write(slot.lock);
  // Another request may have filled the slot between the release of the shared lock and this one,
  // so look again before loading.
  if (slot.model) return Loaded{slot.model_lock, slot.model, slot.tokenizer, false};
  const std::filesystem::path config_path = job.model_dir / "config.json";
  // The slot is not touched until the configuration and the tokenizer have both loaded. A failure
  // leaves it empty, and the next request tries again.
  auto text = common::read_whole_file(config_path);
  if (!text.ok())
    return common::fail(failure("tts config load: model load error: " + config_path.string() + ": " +
                                text.error().message()));
  auto config = tts::TtsConfig::from_json(*text);
  if (!config.ok()) return common::fail(failure("tts config load: " + config.error().display()));
  auto tokenizer = tts::TtsTokenizer::from_path(job.model_dir);
  if (!tokenizer.ok()) return common::fail(failure("tts tokenizer: " + tokenizer.error().display()));
  // A set slot.model marks the slot as filled, so the lock and the tokenizer must be set before
  // the exclusive lock is released.
  slot.model = std::make_shared<tts::TtsModel>(std::move(config).value(), job.model_dir, job.codec_dir);
  slot.model_lock = std::make_shared<std::mutex>();
  slot.tokenizer = std::move(tokenizer).value();
  return Loaded{slot.model_lock, slot.model, slot.tokenizer, true};
}

// Needs a recorder: the caller checks for null. A failed write becomes a warning and does not
// reach the reply.
void record(const TtsJob& job, std::string_view op, std::string_view unit, double value) {
  metrics::EventRecord row{job.model_path_text, "none", "tts", op, unit, "", value};
  auto written = job.recorder->record(row);
  if (written.ok()) return;
  const std::string error = written.error().message();
  // The load row has its own message, so its warning stays apart from the synthesis rows' even
  // when the error is the same.
  if (op == "audio_load_ms") {
    warning_window::warn(kTarget, "TTS audio_load_ms record failed (non-fatal)", error, {{"error", error}});
  } else {
    warning_window::warn(kTarget, "TTS metrics record failed (non-fatal)", error,
                         {{"error", error}, {"op", std::string(op)}});
  }
}

common::Result<std::string, TtsJobFailure> body_of(const tts::Speech& speech, SpeechFormat format) {
  const SpeechFormatRow& row = speech_format_row(format);
  switch (format) {
    case SpeechFormat::Pcm: {
      // The PCM body is the bare 32-bit floats without a header: 1920 samples make 7680 bytes.
      std::string raw(speech.samples.size() * sizeof(float), '\0');
      // An empty vector may have a null data pointer, which memcpy must not get even for zero
      // bytes.
      if (!raw.empty()) std::memcpy(raw.data(), speech.samples.data(), raw.size());  // little-endian host
      return raw;
    }
    case SpeechFormat::Wav: {
      const std::vector<uint8_t> wav = tessel::audio::encode_wav(speech.samples, speech.sample_rate);
      return std::string(wav.begin(), wav.end());
    }
    case SpeechFormat::Mp3:
    case SpeechFormat::Opus:
    case SpeechFormat::Aac:
    // These formats leave the switch for the shared encoder call, which takes the muxer and
    // encoder names from the table row.
    case SpeechFormat::Flac: break;
  }
  const tessel::audio::EncodeSpec spec{std::string(row.muxer), std::string(row.encoder), speech.sample_rate, 1};
  auto encoded = tessel::audio::encode_audio_file(spec, speech.samples);
  if (!encoded.ok()) return common::fail(failure("tts encode: " + encoded.error().display()));
  return std::string(encoded->begin(), encoded->end());
}

}  // namespace

common::Result<std::string, TtsJobFailure> run_tts_job(TtsJob job) {
  mlx::ensure_cpu_default_stream();
  mlx::ensure_gpu_default_stream();
  const auto start = Clock::now();
  const Loaded loaded = TRY(model_from_slot(job));
  double load_ms = loaded.loaded_here ? ms_since(start) : 0.0;
  bool paid_load = loaded.loaded_here;

  // The synthesis time is the synthesis alone: neither the wait for the model nor a first
  // request's weight load (which joins the load time) counts.
  double synth_ms = 0.0;
  // A result needs some value from the start; both branches below replace this one.
  tts::TtsResult<tts::Speech> speech = common::fail(tts::TtsError::mlx("not run"));
  {
    std::lock_guard hold(*loaded.model_lock);
    const auto prepare_start = Clock::now();
    auto prepared = tts::prepare_synthesis(job.input, job.voice, *loaded.model);
    // A true value means this call loaded the weights. Another request may have filled the slot
    // earlier, so load_ms can start at 0 here and still become this request's cost.
    if (prepared.ok() && *prepared) {
      load_ms += ms_since(prepare_start);
      paid_load = true;
    }
    if (!prepared.ok()) {
      speech = common::fail(std::move(prepared).error());
    } else {
      const auto synth_start = Clock::now();
      speech = tts::synthesize(job.input, job.voice, *loaded.model, *loaded.tokenizer);
      synth_ms = ms_since(synth_start);
    }
  }
  if (!speech.ok()) {
    // The kind is copied because the error is moved from below.
    const auto kind = speech.error().kind;
    const int status = kind == tts::TtsError::Kind::EmptyInput ? 400
                       : kind == tts::TtsError::Kind::UnknownVoice || kind == tts::TtsError::Kind::TextTooLong ? 422
                                                                                                                : 500;
    // The voice is the client's text: a long one is quoted cut, as every echoed value is.
    tts::TtsError error = std::move(speech).error();
    if (kind == tts::TtsError::Kind::UnknownVoice) error.message = echoed(error.message);
    return common::fail(TtsJobFailure{"tts synthesize: " + error.display(), status});
  }

  // Both divisions are guarded, so a zero rate or no samples give 0. For example, 48000 samples at
  // 24000 Hz last 2 s, and a synthesis of 500 ms then has a ratio of 0.25; below 1 is faster than
  // real time.
  const double audio_secs = speech->sample_rate ? double(speech->samples.size()) / speech->sample_rate : 0.0;
  const double rtf = audio_secs > 0 ? (synth_ms / 1000.0) / audio_secs : 0.0;
  common::log(LogLevel::Info, kTarget, "TTS synthesis complete",
              {LogField::number("synth_ms", uint64_t(synth_ms)),
               LogField::number("samples", uint64_t(speech->samples.size())),
               LogField::number("sample_rate", speech->sample_rate), LogField::number("rtf", rtf)});
  auto body = body_of(*speech, job.format);
  // The samples are freed only after the body is built from them.
  std::vector<float>().swap(speech->samples);
  // Done before the check of the body, so a failed encoding gives up the GPU place at the same
  // point as a good one.
  job.admission.reset();
  if (!body.ok()) return common::fail(std::move(body).error());

  if (job.recorder) {
    record(job, "audio_synth_ms", "ms", synth_ms);
    record(job, "audio_rtf", "ratio", rtf);
    // Only a request that filled the slot or loaded the weights writes a load row; for others the
    // time would be a meaningless 0.
    if (paid_load) record(job, "audio_load_ms", "ms", load_ms);
  }
  return std::move(body).value();
}

// Names match exactly, so capitals are not found. A row without a muxer needs no encoder; for the
// others a missing encoder gives the same empty answer as an unknown name.
std::optional<SpeechFormat> find_speech_format(std::string_view name) {
  for (const SpeechFormatRow& row : kSpeechFormats) {
    if (row.name != name) continue;
    if (!row.muxer.empty() && !tessel::audio::can_encode({std::string(row.muxer), std::string(row.encoder)}))
      return std::nullopt;
    return row.format;
  }
  return std::nullopt;
}

std::string supported_speech_formats() {
  std::string out;
  // Each name goes through the lookup itself, so the list holds just what a request would be
  // granted, in table order and joined as in "wav, pcm".
  for (const SpeechFormatRow& row : kSpeechFormats)
    if (find_speech_format(row.name)) out += (out.empty() ? "" : ", ") + std::string(row.name);
  return out;
}

}  // namespace tessel::server::audio
