/*
 * Serves the two audio routes, which differ only in the task they pass on. A request is checked in
 * a fixed order: boundary, body size, form, configured folders, then a place in the GPU queue. Its
 * data then moves into a WhisperJob that runs on the blocking pool, while the handler waits for
 * the result or for the request to be abandoned. A finished transcription is logged and turned
 * into the reply format that the form asked for.
 */
#include "common/trim.h"
#include "tessel/server/audio/transcriptions.h"

#include <nlohmann/json.hpp>

#include "common/json_write.h"
#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/audio/render.h"
#include "tessel/server/admission/request_admission.h"
#include "tessel/server/audio/audio_form.h"
#include "tessel/server/audio/multipart.h"
#include "tessel/server/http/body.h"
#include "replies.h"
#include "whisper_job.h"

namespace tessel::server::audio {
namespace {

using common::LogField;
using common::LogLevel;
using ordered_json = nlohmann::ordered_json;
namespace speech = tessel::audio;

constexpr const char* kTarget = "tessel_server::audio";

HttpResponse reply(int status, std::string content_type, std::string body) {
  HttpResponse res;
  res.status = status;
  res.content_type = std::move(content_type);
  res.body = std::move(body);
  return res;
}

// The JSON and plain texts are trimmed, while the subtitle formats hand the whole transcription to
// render.
HttpResponse answer(const speech::Transcription& t, AudioResponseFormat format, speech::WhisperTask task) {
  constexpr const char* kText = "text/plain; charset=utf-8";
  switch (format) {
    case AudioResponseFormat::Json: return json_reply(200, ordered_json{{"text", std::string(common::trim(t.text))}});
    case AudioResponseFormat::Text: return reply(200, kText, std::string(common::trim(t.text)));
    case AudioResponseFormat::Srt: return reply(200, kText, speech::render(t, speech::TranscriptFormat::Srt));
    case AudioResponseFormat::Vtt: return reply(200, kText, speech::render(t, speech::TranscriptFormat::Vtt));
    case AudioResponseFormat::VerboseJson: {
      // An explicit array makes a transcription without segments answer [], where a default-made
      // value would answer null.
      ordered_json segments = ordered_json::array();
      for (size_t i = 0; i < t.segments.size(); ++i) {
        const speech::Segment& s = t.segments[i];
        // Ids are list positions from 0, so three segments get 0, 1 and 2. A segment's text goes
        // out untrimmed, unlike the whole text below.
        segments.push_back({{"id", i},
                            {"start", common::json::f32_value(s.start)},
                            {"end", common::json::f32_value(s.end)},
                            {"text", s.text}});
      }
      // ordered_json writes its keys in the order given here, so moving a pair changes the reply's
      // bytes.
      return json_reply(200, ordered_json{{"task", task == speech::WhisperTask::Translate ? "translate" : "transcribe"},
                                          {"language", t.language},
                                          {"duration", common::json::f32_value(t.duration)},
                                          {"text", std::string(common::trim(t.text))},
                                          {"segments", std::move(segments)}});
    }
  }
  // Each case above returns, so only a format value without a case gets here.
  return message_error(500, "internal error");
}

HttpResponse handle_audio(AppState state, RouteRequest& request, speech::WhisperTask task) {
  const std::string* content_type = request.http.header("content-type");
  const auto boundary = content_type ? form_boundary(*content_type) : std::nullopt;
  // A missing header and a header without a usable boundary get the same 400, before the body is
  // looked at.
  if (!boundary) return reply(400, "text/plain; charset=utf-8", "Invalid `boundary` for `multipart/form-data` request");

  constexpr const char* kMalformed = "Error parsing `multipart/form-data` request";
  // A body past the route's limit is too large, not malformed.
  if (auto refused = body_rejection(request.http)) return std::move(*refused);
  const auto parts = parse_form_parts(request.http.body, *boundary);
  if (!parts) return message_error(422, kMalformed);
  auto form = read_audio_form(*parts);
  if (!form.ok()) return message_error(422, form.error());
  // Nothing below reads the raw body. Swapping it with an empty string gives its memory back
  // before the wait for the GPU, which clear() need not do.
  std::string().swap(request.http.body);
  const size_t bytes = form->file.size();
  // A file of exactly the limit passes; one byte more is refused.
  if (bytes > kMaxAudioFileBytes)
    return message_error(422, "audio file too large (" + std::to_string(bytes) + " bytes, max 25 MiB)");
  // The transcript comes whole: neither its streamed events nor word timings are made.
  if (form->stream)
    return invalid_request("stream is not supported on the audio routes; the transcript is returned whole");
  if (form->word_timestamps)
    return invalid_request("timestamp_granularities 'word' is not supported; only 'segment' timings are made");
  const std::string task_name(speech::whisper_task_name(task));
  common::log(LogLevel::Info, kTarget, "audio request",
              {{"model", form->model}, {"lang", form->language}, LogField::number("audio_bytes", uint64_t(bytes)),
               {"task", task_name}});

  // Both folders are needed. The check follows the form checks, so a bad form gets its 422 on an
  // unconfigured server too, and it precedes the queue, so such a request takes no place there.
  if (!state.whisper_model_path || !state.whisper_tokenizer_path) {
    ordered_json error;
    error["type"] = "not_supported";
    error["message"] = "audio model not configured; set --whisper-model-path";
    return json_reply(503, ordered_json{{"error", error}});
  }

  // A refusal is already a complete reply and goes out unchanged.
  auto admitted = admission::wait_for_gpu(state, request.cancel);
  if (!admitted.ok()) return std::move(admitted).error();
  COMMON_LOG(LogLevel::Debug, kTarget, "audio request admitted",
             {LogField::number("depth", admitted->pending_at_admit), LogField::number("wait_ms", admitted->queue_wait_ms)});

  // The job owns its data or shares it by pointer, because the handler may return while the pool
  // still runs it. Nothing put in it may refer to the request or the form.
  WhisperJob job;
  job.model_dir = *state.whisper_model_path;
  job.tokenizer_dir = *state.whisper_tokenizer_path;
  job.model_path_text = job.model_dir.string();
  job.language = form->language;
  job.prompt = std::move(form->prompt);
  job.stop = request.cancel.stop_token();
  job.audio = std::move(form->file);
  job.temperature = form->temperature;
  job.task = task;
  job.slot = state.whisper_slot;
  job.recorder = state.event_recorder;
  // The place in the GPU queue travels with the job, so it is given up when the job resets it or
  // ends, not when this handler returns.
  job.admission.emplace(std::move(admitted->admission));
  // The pool takes copyable work; the admission inside the job is not.
  auto shared_job = std::make_shared<WhisperJob>(std::move(job));
  // The work moves the job's contents out of the shared pointer, so it must not run twice.
  auto handle = state.blocking->spawn([shared_job] { return run_whisper_job(std::move(*shared_job)); });
  // An abandoned request answers at once; its job sees the same token and stops.
  if (!handle.wait(async::Wait::forever().or_cancelled(request.cancel))) {
    common::log(LogLevel::Info, kTarget, "transcription abandoned; stopping its job");
    return message_error(408, "transcription cancelled: the request was abandoned");
  }
  auto waited = wait_for_job(handle, kTarget, "transcription task panicked");
  // No value means the task ended without a result. A job that ran and reported an error is
  // answered below with 422 and its own text.
  if (!waited) return message_error(500, "internal error");
  auto& result = *waited;
  if (!result.ok()) {
    common::log(LogLevel::Warn, kTarget, "transcription failed", {{"error", result.error()}});
    return message_error(422, result.error());
  }
  common::log(LogLevel::Info, kTarget, "transcription complete",
              {LogField::number("chars", uint64_t(result->text.size())),
               LogField::number("segments", uint64_t(result->segments.size()))});
  return answer(*result, form->response_format, task);
}

}  // namespace

HttpResponse audio_transcriptions(AppState state, RouteRequest& request) {
  return handle_audio(std::move(state), request, speech::WhisperTask::Transcribe);
}

HttpResponse audio_translations(AppState state, RouteRequest& request) {
  return handle_audio(std::move(state), request, speech::WhisperTask::Translate);
}

}  // namespace tessel::server::audio
