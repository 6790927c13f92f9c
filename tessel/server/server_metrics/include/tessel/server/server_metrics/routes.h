#pragma once
// GET /metrics, GET /v1/metrics and GET /metrics/cache. Each takes its own snapshot, never
// fails and answers 200.

#include "tessel/server/http/route.h"

namespace tessel::server {

// Prometheus text, content type "text/plain; version=0.0.4".
HttpResponse metrics_prometheus(AppState state, RouteRequest& request);
// The JSON summary.
HttpResponse metrics_v1_summary(AppState state, RouteRequest& request);
// The per-model cache report with load phases, latency entries, token totals and error counts.
HttpResponse metrics_cache(AppState state, RouteRequest& request);

}  // namespace tessel::server
