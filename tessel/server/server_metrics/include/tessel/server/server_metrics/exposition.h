#pragma once
// The bodies of the three metrics endpoints, built from a snapshot: the Prometheus text
// exposition (format 0.0.4) of GET /metrics, the JSON summary of GET /v1/metrics and the cache
// report of GET /metrics/cache.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessel/models/arch/loader.h"
#include "tessel/server/server_metrics/snapshot.h"
#include "tessel/server/server_metrics/ssd_counters.h"

namespace tessel::server {

// Nineteen metric blocks in a fixed order; the optional ones only when they have samples.
std::string prometheus_text(const MetricsSnapshot& snapshot, const SsdTierAccum& ssd);

// {"uptime_s","in_flight","requests_started","requests_completed","requests_failed",
//  "avg_request_tok_s","avg_decode_tok_s","tokens_in","tokens_out","last_error"}.
nlohmann::ordered_json v1_summary(const MetricsSnapshot& snapshot);

// The load phases of the loaded models that report them, by model id.
using LoadPhasesById = std::vector<std::pair<std::string, models::arch::LoadPhases>>;

// {"models","ttft","itl","tokens_in","tokens_out","error_counts"}.
nlohmann::ordered_json cache_report(const MetricsSnapshot& snapshot, const LoadPhasesById& load_phases);

}  // namespace tessel::server
