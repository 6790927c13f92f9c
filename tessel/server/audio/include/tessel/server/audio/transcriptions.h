#pragma once
// POST /v1/audio/transcriptions and /v1/audio/translations: an uploaded audio file through the
// speech-recognition model, answered in the OpenAI audio API's five response formats. The
// model loads on the first request that needs it and stays loaded; each request queues on the
// GPU queue of text generation before any model work.

#include "tessel/server/http/route.h"

namespace tessel::server::audio {

HttpResponse audio_transcriptions(AppState state, RouteRequest& request);
HttpResponse audio_translations(AppState state, RouteRequest& request);

}  // namespace tessel::server::audio
