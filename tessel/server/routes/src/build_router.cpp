/*
 * Builds the server's router from a single table that pairs a method and a path pattern with a
 * handler from the included headers, then moves the table and the state into the Router.
 */
#include "tessel/server/routes/build_router.h"

#include "tessel/server/anthropic/route.h"
#include "tessel/server/audio/speech.h"
#include "tessel/server/audio/transcriptions.h"
#include "tessel/server/embeddings/embeddings.h"
#include "tessel/server/http/health.h"
#include "tessel/server/lifecycle/lifecycle.h"
#include "tessel/server/openai/chat.h"
#include "tessel/server/server_metrics/routes.h"

namespace tessel::server {

// A new endpoint needs its header included above and a row here. A listed path called with another
// method is answered 405 and an unlisted path 404; {id} matches the model id, as in
// /v1/models/m/status.
Router build_router(AppState state) {
  // One row per route.
  std::vector<Route> routes = {
      {"GET", "/health", health, true},
      {"POST", "/v1/chat/completions", openai::chat_completions},
      {"GET", "/v1/models", list_models},
      {"GET", "/v1/models/{id}", retrieve_model},
      {"POST", "/v1/models/{id}/load", load_model},
      {"POST", "/v1/models/{id}/unload", unload_model},
      {"GET", "/v1/models/{id}/status", model_status},
      {"POST", "/v1/embeddings", embeddings::embeddings},
      {"POST", "/v1/audio/transcriptions", audio::audio_transcriptions},
      {"POST", "/v1/audio/translations", audio::audio_translations},
      {"POST", "/v1/audio/speech", audio::audio_speech},
      {"POST", "/v1/messages", anthropic::messages},
      {"GET", "/metrics/cache", metrics_cache},
      {"GET", "/metrics", metrics_prometheus},
      {"GET", "/v1/metrics", metrics_v1_summary},
  };
  return Router(std::move(state), std::move(routes));
}

}  // namespace tessel::server
