#pragma once
// GET /health: a liveness probe that answers as soon as the server accepts requests.

#include "tessel/server/http/route.h"

namespace tessel::server {

// 200 with {"ok":true}; reads nothing and touches no shared state.
HttpResponse health(AppState state, RouteRequest& request);

}  // namespace tessel::server
