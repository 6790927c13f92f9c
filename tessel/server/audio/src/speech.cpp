/*
 * Answers a text-to-speech request. audio_speech has read_request turn the body into a
 * SpeechRequest, refuses what cannot be done, waits for its turn on the GPU, then packs all the
 * work needs into a TtsJob for the blocking pool and waits for the result. Nothing queues for the
 * GPU until the body, format, input and configuration have passed their checks.
 */
#include "tessel/server/audio/speech.h"

#include <nlohmann/json.hpp>

#include "common/json_record.h"
#include "common/json_write.h"
#include "common/lazy_log.h"
#include "common/log.h"
#include "common/unicode_case.h"
#include "tessel/server/admission/request_admission.h"
#include "tessel/server/http/body.h"
#include "tessel/server/http/errors.h"
#include "tessel/server/logged_json/logged_json.h"
#include "replies.h"
#include "tts_job.h"

namespace tessel::server::audio {

// The JSON body of a speech request; `speed` is accepted and changes nothing.
struct SpeechRequest {
  std::string model;
  std::string input;
  std::string voice = "serena";
  std::string response_format = "wav";
  float speed = 1.0f;
};

}  // namespace tessel::server::audio

namespace common::json {

// This specialisation has to stand before read_request, whose read_json<SpeechRequest> relies on
// it, and outside the audio namespace, since it belongs to common::json.
template <>
const Record<tessel::server::audio::SpeechRequest>& json_record<tessel::server::audio::SpeechRequest>() {
  using S = tessel::server::audio::SpeechRequest;
  // Built on the first call and then shared; C++ runs the initialisation of a local static once
  // even if several threads arrive together.
  static const auto record = Record<S>("SpeechRequest")
                                 .required("model", &S::model)
                                 .required("input", &S::input)
                                 .defaulted("voice", &S::voice)
                                 .defaulted("response_format", &S::response_format)
                                 .defaulted("speed", &S::speed);
  return record;
}

}  // namespace common::json

namespace tessel::server::audio {
namespace {

using common::LogField;
using common::LogLevel;
using ordered_json = nlohmann::ordered_json;

constexpr const char* kTarget = "tessel_server::audio";

// The body as the record, or the plain-text rejection a JSON extractor gives; nothing logged.
common::Result<SpeechRequest, HttpResponse> read_request(const HttpRequest& http) {
  const JsonRequest json = json_request_of(http);
  // The content type is judged before the body, so a request wrong in both gets the content-type
  // answer.
  if (auto refused = check_json_content_type(json)) return common::fail(to_response(*refused));
  if (auto refused = body_rejection(http)) return common::fail(std::move(*refused));
  auto parsed = common::json::read_json<SpeechRequest>(json.body);
  if (parsed.ok()) return std::move(parsed).value();
  const common::json::JsonError& error = parsed.error();
  // Text that is not JSON gives 400; valid JSON that does not fit the record, such as an object
  // without input, gives 422.
  if (error.is_syntax())
    return common::fail(to_response({400, "Failed to parse the request body as JSON: " + error.text_with_path()}));
  return common::fail(
      to_response({422, "Failed to deserialize the JSON body into the target type: " + error.text_with_path()}));
}

}  // namespace

HttpResponse audio_speech(AppState state, RouteRequest& request) {
  auto read = read_request(request.http);
  if (!read.ok()) return std::move(read).error();
  SpeechRequest speech = std::move(read).value();
  // Swapping with an empty temporary gives the body's buffer up now, where clear() may keep its
  // capacity. speech holds its own strings, and the wait for the GPU can be long.
  std::string().swap(request.http.body);
  // Refused before any model work: a format this server cannot write (rather than WAV under
  // another name) and a text with nothing to say.
  const std::optional<SpeechFormat> format = find_speech_format(speech.response_format);
  if (!format)
    return invalid_request("unsupported response_format '" + echoed(speech.response_format) +
                           "'; must be one of: " + supported_speech_formats());
  // The trimmed text serves only this test, so " \n" is refused while " hi " goes on to the job
  // with its spaces.
  if (common::trim_unicode_whitespace(speech.input).empty()) return invalid_request("input must not be empty");
  // Logs the length of the input, not its text. The length is in bytes: "é" in UTF-8 counts 2.
  common::log(LogLevel::Info, kTarget, "audio/speech request",
              {{"model", speech.model}, {"voice", speech.voice},
               LogField::number("input_len", uint64_t(speech.input.size()))});

  // Both paths are needed. The dereferences that fill the job below rely on this check.
  if (!state.tts_model_path || !state.tts_tokenizer_path) {
    ordered_json error;
    error["type"] = "not_supported";
    error["message"] = "TTS not configured; set --tts-model-path and --tts-tokenizer-path";
    return json_reply(503, ordered_json{{"error", error}});
  }

  // Takes the request's cancel flag along, so the wait can also end without an admission; the
  // error is then already the response to send.
  auto admitted = admission::wait_for_gpu(state, request.cancel);
  if (!admitted.ok()) return std::move(admitted).error();
  COMMON_LOG(LogLevel::Debug, kTarget, "TTS request admitted",
             {LogField::number("depth", admitted->pending_at_admit), LogField::number("wait_ms", admitted->queue_wait_ms)});

  TtsJob job;
  job.model_dir = *state.tts_model_path;
  job.codec_dir = *state.tts_tokenizer_path;
  job.model_path_text = job.model_dir.string();
  job.voice = std::move(speech.voice);
  job.input = std::move(speech.input);
  job.format = *format;
  job.slot = state.tts_slot;
  job.recorder = state.event_recorder;
  // The admission moves into the job, so it goes with the work and is no longer held by this
  // function.
  job.admission.emplace(std::move(admitted->admission));
  // The pool takes copyable work; the admission inside the job is not.
  auto shared_job = std::make_shared<TtsJob>(std::move(job));
  // The work moves the job out of the shared pointer, so it must run no more than once.
  auto handle = state.blocking->spawn([shared_job] { return run_tts_job(std::move(*shared_job)); });
  auto result = wait_for_job(handle, kTarget, "TTS task panicked");
  // Two levels of failure: an empty optional means the job threw, and the client learns only
  // "internal error" while the cause is logged. An error inside the result was reported by the
  // job, and its status and text go to the client.
  if (!result) return message_error(500, "internal error");
  if (!result->ok()) {
    common::log(LogLevel::Warn, kTarget, "TTS synthesis failed", {{"error", result->error().text}});
    return message_error(result->error().status, result->error().text);
  }
  HttpResponse res;
  res.status = 200;
  res.content_type = std::string(speech_format_row(*format).content_type);
  res.body = std::move(*result).value();
  return res;
}

}  // namespace tessel::server::audio
