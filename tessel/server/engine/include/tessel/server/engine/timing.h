#pragma once
// The timing of one generation as numbers: inter-token latency percentiles from the emission
// instants of its tokens, and the events-table rows of time to first token and latency.
// Milliseconds throughout.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "tessel/metrics/events.h"

namespace tessel::server::engine {

struct ItlStats {
  double p50 = 0;
  double p95 = 0;
  double p99 = 0;
  double mean = 0;
  size_t spikes = 0;  // gaps longer than three times p50
};

// Nearest-rank percentiles of the gaps between consecutive instants; nothing for fewer than
// two instants. A gap that goes backwards counts as 0.
std::optional<ItlStats> compute_itl_stats(std::span<const std::chrono::steady_clock::time_point> instants);

// Writes "ttft_cold_ms" or "ttft_warm_ms" and then "prefill_duration_ms" with the same value.
// A failed write is logged and skipped.
void record_ttft_and_prefill(metrics::EventRecorder& recorder, std::string_view model_id, bool cold, uint64_t ttft_ms);

// Writes the three inter-token percentiles, then the same three as time per output token. A
// failed write is logged and the next row is still written.
void record_itl_percentiles(metrics::EventRecorder& recorder, std::string_view model_id, std::string_view quant_mode,
                            double p50, double p95, double p99);

}  // namespace tessel::server::engine
