#pragma once
// POST /v1/audio/speech: text to speech with the speech-synthesis model, answered as a WAV file
// or as raw 32-bit float samples. The model loads on the first request and stays loaded; each
// request queues on the GPU queue of text generation, and syntheses run one at a time.

#include "tessel/server/http/route.h"

namespace tessel::server::audio {

HttpResponse audio_speech(AppState state, RouteRequest& request);

}  // namespace tessel::server::audio
