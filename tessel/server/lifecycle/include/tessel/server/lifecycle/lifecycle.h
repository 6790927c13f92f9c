#pragma once
// The model endpoints. GET /v1/models lists every registered model with its loaded state, GET
// /v1/models/{id} one of them;
// POST /v1/models/{id}/load loads a model (or confirms it is loaded) and may give it its own
// keep-alive ({"keep_alive": seconds}: negative pins it, 0 unloads it once idle); POST
// /v1/models/{id}/unload unloads it now; GET /v1/models/{id}/status reports whether it is
// loaded and since when. Times are Unix seconds, measured on the monotonic clock from now.

#include "tessel/server/http/route.h"

namespace tessel::server {

HttpResponse list_models(AppState state, RouteRequest& request);
// One entry of that list (what the OpenAI client's models.retrieve reads), or 404.
HttpResponse retrieve_model(AppState state, RouteRequest& request);
HttpResponse load_model(AppState state, RouteRequest& request);
HttpResponse unload_model(AppState state, RouteRequest& request);
HttpResponse model_status(AppState state, RouteRequest& request);

}  // namespace tessel::server
