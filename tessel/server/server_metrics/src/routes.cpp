/*
 * Turns the server's live state into three HTTP answers: Prometheus text, a JSON summary and a
 * JSON cache report. Each handler takes one snapshot with gather_metrics and hands it to a
 * formatter, so the figures in one answer come from the same gathering. The SSD counters and the
 * load phases are not part of that snapshot and are fetched by the handlers that need them.
 */
#include "tessel/server/server_metrics/routes.h"

#include "common/float_format.h"
#include "common/json_write.h"
#include "common/log.h"
#include "tessel/server/server_metrics/exposition.h"

namespace tessel::server {
namespace {

// Leaves status untouched, so the answer goes out with HttpResponse's default.
HttpResponse json_answer(const nlohmann::ordered_json& body) {
  HttpResponse res;
  res.content_type = "application/json";
  res.body = common::json::dump(body);
  return res;
}

std::string debug_optional(const std::optional<double>& value) {
  return value ? "Some(" + common::format_f64(*value) + ")" : "None";
}

}  // namespace

HttpResponse metrics_prometheus(AppState state, RouteRequest&) {
  const MetricsSnapshot snapshot = gather_metrics(state);
  HttpResponse res;
  res.content_type = "text/plain; version=0.0.4";
  // The SSD counters live in a process-wide object rather than in AppState, hence the second
  // snapshot, taken slightly later than the first.
  res.body = prometheus_text(snapshot, ssd_tier_accum().snapshot());
  return res;
}

HttpResponse metrics_v1_summary(AppState state, RouteRequest&) {
  const MetricsSnapshot s = gather_metrics(state);
  // Checked first so that the field strings are not built when debug logging is off.
  if (common::min_log_level() <= common::LogLevel::Debug) {
    common::log(common::LogLevel::Debug, "tessel_server::metrics", "/v1/metrics snapshot",
                {{"uptime_s", common::format_f64(s.uptime_s)},
                 {"in_flight", std::to_string(s.in_flight)},
                 {"requests_started", std::to_string(s.requests_started)},
                 {"requests_completed", std::to_string(s.requests_completed)},
                 {"requests_failed", std::to_string(s.requests_failed)},
                 {"tokens_in", std::to_string(s.tokens_in)},
                 {"tokens_out", std::to_string(s.tokens_out)},
                 {"avg_decode_tok_s", debug_optional(s.avg_decode_tok_s)}});
  }
  return json_answer(v1_summary(s));
}

HttpResponse metrics_cache(AppState state, RouteRequest&) {
  const MetricsSnapshot snapshot = gather_metrics(state);
  LoadPhasesById phases;
  if (state.loaded_models)
    for (const auto& [id, generator] : state.loaded_models->generators())
    if (generator)
      if (auto p = generator->load_phases()) phases.emplace_back(id, *p);
  return json_answer(cache_report(snapshot, phases));
}

}  // namespace tessel::server
